#pragma once

#include <optional>
#include <string>

// OpenSSL's context type, kept out of the headers that include this one.
struct ssl_ctx_st;

namespace net::proto {

// How a client speaks TLS: whether it does, what it trusts, what it proves, and which name it
// verifies. Paths are kept as given; they are checked when set and read when a context is built.
struct TlsOptions {
    bool enabled {false};
    bool verify {true};
    std::optional<std::string> caFile;      // nullopt (and no caDir): the system trust store
    std::optional<std::string> caDir;
    std::optional<std::string> certFile;    // client certificate chain (PEM), with keyFile
    std::optional<std::string> keyFile;
    std::optional<std::string> serverName;  // SNI and the verified name, when not the host
};

// An OpenSSL client context configured from TlsOptions: TLS 1.2 or newer, the peer's chain
// verified against the chosen trust store (unless verification is off), the client certificate
// loaded when one is set. Built once and shared by the client's connections until a TLS
// setting changes.
class TlsContext {
public:
    // Throws a QuorixException (kind Tls) when a file cannot be used any more, or when OpenSSL
    // cannot make a context.
    explicit TlsContext(const TlsOptions& options);
    ~TlsContext();

    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* get() const { return _ctx; }

    // The checks the setters run on the files they are given, before storing them: each throws
    // std::invalid_argument naming the file ("TLS CA file '/x' cannot be read: No such file or
    // directory") when the file cannot be read or holds nothing usable.
    static void checkCaFile(const std::string& path);
    static void checkCaDir(const std::string& path);
    static void checkClientCertificate(const std::string& certFile, const std::string& keyFile);

private:
    ssl_ctx_st* _ctx {nullptr};
};

// The reason of the earliest error in OpenSSL's error queue of this thread ("certificate verify
// failed"), or `fallback` when the queue is empty; empties the queue.
std::string takeTlsErrorReason(const char* fallback);

}  // namespace net::proto
