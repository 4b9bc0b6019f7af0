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
//
// Without a CA file or directory the context finds the system's trust store itself rather than
// rely on the OpenSSL directory compiled into the library (which a statically linked OpenSSL
// carries from the machine it was built on): SSL_CERT_FILE and SSL_CERT_DIR when either is set
// (only those then), else the first of the systems' well-known bundles that exists
// (/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, /etc/ssl/ca-bundle.pem,
// /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/cert.pem) or the hashed directory
// /etc/ssl/certs, the order Go's crypto/x509 looks in.
class TlsContext {
public:
    // Throws a QuorixException (kind Tls) when a file cannot be used any more, when verification
    // is on and no trust store is found, or when OpenSSL cannot make a context.
    explicit TlsContext(const TlsOptions& options);
    ~TlsContext();

    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* get() const { return _ctx; }

    // The trust store the context found itself, as a verification failure names it (a path, or
    // "FILE and DIR" when both variables are set); empty when the caller gave the CA file or
    // directory, or when nothing is verified.
    const std::string& trustStore() const { return _trustStore; }

    // The checks the setters run on the files they are given, before storing them: each throws
    // std::invalid_argument naming the file ("TLS CA file '/x' cannot be read: No such file or
    // directory") when the file cannot be read or holds nothing usable.
    static void checkCaFile(const std::string& path);
    static void checkCaDir(const std::string& path);
    static void checkClientCertificate(const std::string& certFile, const std::string& keyFile);

private:
    ssl_ctx_st* _ctx {nullptr};
    std::string _trustStore;
};

// The reason of the earliest error in OpenSSL's error queue of this thread ("certificate verify
// failed"), or `fallback` when the queue is empty; empties the queue.
std::string takeTlsErrorReason(const char* fallback);

}  // namespace net::proto
