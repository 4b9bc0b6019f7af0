/*
 * Checks which strings the QuorixClient setters accept, the exact message for a refused one, and
 * that a refusal keeps the earlier value. A table pairs each setter with a way to read its value
 * back, so one test body covers several settings. The port has a stricter rule and gets its own
 * test. No test here opens a connection.
 */
#include <gtest/gtest.h>

#include <string_view>

#include <functional>
#include <string>

#include "common/QuorixException.h"
#include "net/quorix_proto_client/QuorixClient.h"

namespace {

using net::proto::QuorixClient;

// `what` is also the noun in the expected error message and the key by which a test singles out
// "port" and "host", so it cannot be reworded freely.
struct Setter {
    const char* what;
    std::function<void(QuorixClient&, const std::string&)> set;
    std::function<std::string(const QuorixClient&)> get;
};

const Setter SETTERS[] = {
    {"graph name", &QuorixClient::setGraphName, &QuorixClient::getGraphName},
    {"host", &QuorixClient::setHost, &QuorixClient::getHost},
    {"port", &QuorixClient::setPort, &QuorixClient::getPort},
    {"auth token", &QuorixClient::setAuthToken,
     [](const QuorixClient& c) { return std::string(c.hasAuthToken() ? "<token>" : ""); }},
};

TEST(QuorixClientSettings, ControlCharactersRefusedAndPreviousValueKept) {
    // The zero byte is built by count because a literal "\0" would convert to an empty string.
    const std::string refused[] = {"a\nb", "\r", std::string(1, '\0'), "tab\t", "\x7f", "\x1f"};
    for (const auto& setter : SETTERS) {
        QuorixClient client("srv", "80", nullptr, 1024);
        setter.set(client, "good");
        // Read back rather than assumed to be "good", because the token's getter reports only
        // whether a token is present.
        const std::string before = setter.get(client);
        for (const auto& value : refused) {
            try {
                setter.set(client, value);
                ADD_FAILURE() << setter.what << " accepted a control character";
            } catch (const QuorixException& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Invalid ") + setter.what +
                              ": control characters (including CR/LF) are not allowed");
            }
            EXPECT_EQ(setter.get(client), before) << setter.what;
        }
    }
}

TEST(QuorixClientSettings, BytesFromSpaceUpAccepted) {
    for (const auto& setter : SETTERS) {
        // A port is digits or a service name (PortIsDigitsOrAServiceName).
        if (std::string_view(setter.what) == "port") {
            continue;
        }
        QuorixClient client("srv", "80", nullptr, 1024);
        // A host may not hold a space (nor / ? # @), which would change the Host header.
        const std::string_view what = setter.what;
        // Bytes from 0x80 up are negative where char is signed, so a plain "less than space"
        // comparison would wrongly refuse them.
        setter.set(client, what == "host" ? "caf\xc3\xa9-\x80\xff~" : "caf\xc3\xa9 \x80\xff~");
        EXPECT_NE(setter.get(client), "") << setter.what;
        setter.set(client, "");
    }
    QuorixClient client("srv", "80", nullptr, 1024);
    client.setGraphName("caf\xc3\xa9");
    EXPECT_EQ(client.getGraphName(), "caf\xc3\xa9");
}

TEST(QuorixClientSettings, PortIsDigitsOrAServiceName) {
    QuorixClient client("srv", "80", nullptr, 1024);
    for (const char* accepted : {"1", "65535", "00080", "http", "z39-50", "svc_1.x"}) {
        client.setPort(accepted);
        EXPECT_EQ(client.getPort(), accepted);
    }
    for (const char* refused : {"+102321", " 102321", "-1", "", "80 ", "0x50", "caf\xc3\xa9"}) {
        try {
            client.setPort(refused);
            ADD_FAILURE() << "accepted port '" << refused << "'";
        } catch (const QuorixException& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid port: '") + refused +
                          "' is neither a number within 1-65535 nor a service name");
        }
        // Each refusal must leave the last entry of the accepted list in place, so a new entry
        // goes before it or this value changes too.
        EXPECT_EQ(client.getPort(), "svc_1.x");
    }
}

}  // namespace
