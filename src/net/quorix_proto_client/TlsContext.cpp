#include "net/quorix_proto_client/TlsContext.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "common/QuorixException.h"

namespace net::proto {

namespace {

// OpenSSL would otherwise ask for the passphrase of an encrypted key on the terminal, stopping
// the program; a key that needs one fails to load instead.
int refusePassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) {
    return 0;
}

// Lets a context be freed on every path that throws between its creation and the release at the
// end of the TlsContext constructor.
struct ContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

ContextPtr newClientContext() {
    ContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        throw QuorixException(
            fmt::format("TLS set-up failed: {}", takeTlsErrorReason("out of memory")),
            ErrorKind::Tls);
    }
    // Set before any key is loaded, so it covers both the trial load in checkClientCertificate and
    // the real one in the constructor.
    SSL_CTX_set_default_passwd_cb(ctx.get(), refusePassphrase);
    return ctx;
}

// Throws std::invalid_argument "<what> '<path>' cannot be read: <reason>" unless the file (or
// directory) opens for reading.
void requireReadable(const char* what, const std::string& path, bool directory) {
    // O_DIRECTORY makes open fail for a path that is not a directory, so a CA directory setting
    // that names a plain file is refused here with the system's reason.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) {
        throw std::invalid_argument(
            fmt::format("{} '{}' cannot be read: {}", what, path, std::strerror(errno)));
    }
    ::close(fd);
}

// Loads the client certificate chain and its key into `ctx`; throws `makeError(message)`.
template <typename MakeError>
void loadClientCertificate(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile,
                           MakeError&& makeError) {
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
        throw makeError(fmt::format("TLS client certificate file '{}' holds no usable "
                                    "certificate: {}",
                                    certFile, takeTlsErrorReason("unknown error")));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Loading the key already compares it with the certificate loaded before it.
        const unsigned long code = ERR_peek_error();
        if (ERR_GET_LIB(code) == ERR_LIB_X509 &&
            (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH ||
             ERR_GET_REASON(code) == X509_R_KEY_TYPE_MISMATCH)) {
            ERR_clear_error();
            throw makeError(
                fmt::format("TLS client key file '{}' does not match the certificate", keyFile));
        }
        throw makeError(fmt::format("TLS client key file '{}' holds no usable key: {}", keyFile,
                                    takeTlsErrorReason("unknown error")));
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        throw makeError(
            fmt::format("TLS client key file '{}' does not match the certificate", keyFile));
    }
}

// Where systems keep their trust store, in the order looked in (that of Go's crypto/x509 on
// Linux): the first that exists is the store.
struct WellKnownStore {
    const char* path;
    bool directory;  // OpenSSL's hashed layout (openssl rehash), else a PEM bundle
};

constexpr WellKnownStore WELL_KNOWN_STORES[] = {
    {"/etc/ssl/certs/ca-certificates.crt", false},                // Debian, Ubuntu
    {"/etc/pki/tls/certs/ca-bundle.crt", false},                  // Fedora, RHEL and rebuilds
    {"/etc/ssl/ca-bundle.pem", false},                            // openSUSE
    {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", false}, // RHEL 7 and later
    {"/etc/ssl/cert.pem", false},                                 // Alpine
    {"/etc/ssl/certs", true},                                     // the hashed certificates
};

// The CA file and directory a context trusts when the caller names none, and how messages
// name them: "the system trust store '/etc/ssl/cert.pem'" (`described`), and the bare path in
// a verification failure (`name`).
struct SystemTrustStore {
    std::optional<std::string> file;
    std::optional<std::string> dir;
    std::string name;
    std::string described;
};

// The value of an environment variable naming a path; nullopt when unset or empty (as Go and
// rustls-native-certs take it), or in a set-user-ID program (as OpenSSL does).
std::optional<std::string> environmentPath(const char* variable) {
    const char* value = ::secure_getenv(variable);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

bool isRegularFile(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// Whether `name` is that of a certificate in OpenSSL's hashed layout: eight hexadecimal digits,
// a dot and a decimal number ("9d66eef0.0").
bool isHashedCertificateName(std::string_view name) {
    const size_t dot = name.find('.');
    if (dot != 8 || dot + 1 == name.size()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (i < dot ? !std::isxdigit(c) : i > dot && !std::isdigit(c)) {
            return false;
        }
    }
    return true;
}

// Whether `path` is a directory holding at least one certificate under its hashed name: an
// empty /etc/ssl/certs (a system with OpenSSL but without its CA certificates) is no store.
bool holdsHashedCertificates(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (isHashedCertificateName(entry->d_name)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The errno text when `path` does not open for reading (as a directory when `directory`).
std::optional<std::string> unreadable(const std::string& path, bool directory) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) {
        return std::string(std::strerror(errno));
    }
    ::close(fd);
    return std::nullopt;
}

QuorixException setupFailure(std::string&& message) {
    return QuorixException(std::move(message), ErrorKind::Tls);
}

// The trust store from SSL_CERT_FILE and SSL_CERT_DIR when either is set; only those then, so
// that a store chosen on purpose is never quietly replaced by another. SSL_CERT_DIR may list
// several directories, separated by colons (as OpenSSL reads it).
std::optional<SystemTrustStore> storeOfEnvironment() {
    SystemTrustStore store;
    store.file = environmentPath("SSL_CERT_FILE");
    store.dir = environmentPath("SSL_CERT_DIR");
    if (!store.file && !store.dir) {
        return std::nullopt;
    }
    if (store.file) {
        if (const auto reason = unreadable(*store.file, false)) {
            throw setupFailure(fmt::format(
                "TLS set-up failed: cannot load the CA file '{}' of SSL_CERT_FILE: {}",
                *store.file, *reason));
        }
    }
    if (store.dir) {
        std::string_view rest = *store.dir;
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const std::string one(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            if (one.empty()) {
                continue;
            }
            if (const auto reason = unreadable(one, true)) {
                throw setupFailure(fmt::format(
                    "TLS set-up failed: cannot load the CA directory '{}' of SSL_CERT_DIR: {}",
                    one, *reason));
            }
        }
    }
    if (store.file && store.dir) {
        store.name = fmt::format("{} and {}", *store.file, *store.dir);
        store.described = fmt::format("the CA file '{}' of SSL_CERT_FILE and the CA directory "
                                      "'{}' of SSL_CERT_DIR", *store.file, *store.dir);
    } else if (store.file) {
        store.name = *store.file;
        store.described = fmt::format("the CA file '{}' of SSL_CERT_FILE", *store.file);
    } else {
        store.name = *store.dir;
        store.described = fmt::format("the CA directory '{}' of SSL_CERT_DIR", *store.dir);
    }
    return store;
}

SystemTrustStore findSystemTrustStore() {
    if (auto store = storeOfEnvironment()) {
        return std::move(*store);
    }
    std::string bundles;
    std::string directories;
    for (const WellKnownStore& known : WELL_KNOWN_STORES) {
        if (known.directory ? holdsHashedCertificates(known.path) : isRegularFile(known.path)) {
            SystemTrustStore store;
            (known.directory ? store.dir : store.file) = known.path;
            store.name = known.path;
            store.described = fmt::format("the system trust store '{}'", known.path);
            return store;
        }
        std::string& list = known.directory ? directories : bundles;
        list += list.empty() ? "" : ", ";
        list += known.path;
    }
    throw setupFailure(fmt::format(
        "TLS set-up failed: no trust store found (SSL_CERT_FILE and SSL_CERT_DIR are unset, "
        "none of {} exists, and {} holds no hashed certificates); set SSL_CERT_FILE or "
        "tls_ca_file",
        bundles, directories));
}

}  // namespace

std::string takeTlsErrorReason(const char* fallback) {
    // Takes the oldest entry, usually the one closest to the cause; later entries tend to be added
    // by the outer calls as the failure passes through them, and are dropped.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    // Null when OpenSSL has no text for the code; the generic form with the numeric code is used
    // then, cut to fit the buffer.
    if (const char* reason = ERR_reason_error_string(code)) {
        return reason;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

TlsContext::TlsContext(const TlsOptions& options) {
    ContextPtr ctx = newClientContext();
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        throw setupFailure(fmt::format("TLS set-up failed: {}",
                                       takeTlsErrorReason("cannot require TLS 1.2")));
    }
    // Writes may end part-way (the caller goes on from there) and be retried from a buffer
    // that moved, as the request writer's loop does.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx.get(), options.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (options.caFile || options.caDir) {
        const char* file = options.caFile ? options.caFile->c_str() : nullptr;
        const char* dir = options.caDir ? options.caDir->c_str() : nullptr;
        if (SSL_CTX_load_verify_locations(ctx.get(), file, dir) != 1) {
            throw setupFailure(fmt::format("TLS set-up failed: cannot load the CA {} '{}': {}",
                                           file ? "file" : "directory", file ? file : dir,
                                           takeTlsErrorReason("unknown error")));
        }
    } else if (options.verify) {
        SystemTrustStore store = findSystemTrustStore();
        if (SSL_CTX_load_verify_locations(ctx.get(), store.file ? store.file->c_str() : nullptr,
                                          store.dir ? store.dir->c_str() : nullptr) != 1) {
            throw setupFailure(fmt::format("TLS set-up failed: cannot load {}: {}",
                                           store.described, takeTlsErrorReason("unknown error")));
        }
        _trustStore = std::move(store.name);
    }
    if (options.certFile && options.keyFile) {
        loadClientCertificate(ctx.get(), *options.certFile, *options.keyFile,
                              [](std::string&& message) {
                                  return QuorixException("TLS set-up failed: " + message,
                                                         ErrorKind::Tls);
                              });
    }
    _ctx = ctx.release();
}

TlsContext::~TlsContext() {
    // Drops only this object's reference. SSL_new takes one of its own, so a session still open
    // keeps working after a setter has reset the context.
    SSL_CTX_free(_ctx);
}

void TlsContext::checkCaFile(const std::string& path) {
    requireReadable("TLS CA file", path, false);
    const std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) {
        throw std::bad_alloc();
    }
    // Loading into a throwaway store shows whether the file holds certificates OpenSSL can parse,
    // not whether they will verify a given server.
    if (X509_STORE_load_file(store.get(), path.c_str()) != 1) {
        ERR_clear_error();
        throw std::invalid_argument(
            fmt::format("TLS CA file '{}' holds no usable certificate", path));
    }
}

void TlsContext::checkCaDir(const std::string& path) {
    // Only opening is tested. OpenSSL looks up certificates in such a directory by hashed file
    // name during verification, so an empty directory passes.
    requireReadable("TLS CA directory", path, true);
}

void TlsContext::checkClientCertificate(const std::string& certFile,
                                        const std::string& keyFile) {
    // Both files are opened first so that a missing one is reported with the system's reason; the
    // load that follows then judges their contents.
    requireReadable("TLS client certificate file", certFile, false);
    requireReadable("TLS client key file", keyFile, false);
    const ContextPtr ctx = newClientContext();
    loadClientCertificate(ctx.get(), certFile, keyFile,
                          [](std::string&& message) { return std::invalid_argument(message); });
}

}  // namespace net::proto
