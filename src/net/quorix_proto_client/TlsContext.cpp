/*
 * Turns TlsOptions into an OpenSSL client context, and tries out certificate and key files before
 * a setter stores them. Both uses share newClientContext and loadClientCertificate, so a client
 * certificate is tested by the same steps that later load it. They differ in the exception: the
 * checks throw std::invalid_argument, building a context throws a QuorixException of kind Tls.
 * Reasons come from OpenSSL's per-thread error queue, which each failure path here that may have
 * filled it also empties, so that an old entry is not reported as the cause of a later failure.
 */
#include "net/quorix_proto_client/TlsContext.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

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
    // Read as a PEM chain: the client's own certificate first, then any intermediates to send
    // along with it.
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
        throw makeError(fmt::format("TLS client certificate file '{}' holds no usable "
                                    "certificate: {}",
                                    certFile, takeTlsErrorReason("unknown error")));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw makeError(fmt::format("TLS client key file '{}' holds no usable key: {}", keyFile,
                                    takeTlsErrorReason("unknown error")));
    }
    // Needs both parts loaded, hence last: it compares the key with the public key in the
    // certificate.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        // This message carries no OpenSSL reason, so the queue is emptied by hand;
        // takeTlsErrorReason does it in the branches above.
        ERR_clear_error();
        throw makeError(
            fmt::format("TLS client key file '{}' does not match the certificate", keyFile));
    }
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

// The context stays in a local owner until everything has succeeded, because ~TlsContext does not
// run when the constructor throws.
TlsContext::TlsContext(const TlsOptions& options) {
    ContextPtr ctx = newClientContext();
    auto setupError = [](std::string&& message) {
        return QuorixException(std::move(message), ErrorKind::Tls);
    };
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        throw setupError(fmt::format("TLS set-up failed: {}",
                                     takeTlsErrorReason("cannot require TLS 1.2")));
    }
    // Writes may end part-way (the caller goes on from there) and be retried from a buffer
    // that moved, as the request writer's loop does.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx.get(), options.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    // Either setting replaces the system trust store; with both, OpenSSL consults the file and the
    // directory. This runs even when verification is off, so an unusable CA file still makes the
    // constructor throw.
    if (options.caFile || options.caDir) {
        const char* file = options.caFile ? options.caFile->c_str() : nullptr;
        const char* dir = options.caDir ? options.caDir->c_str() : nullptr;
        if (SSL_CTX_load_verify_locations(ctx.get(), file, dir) != 1) {
            throw setupError(fmt::format("TLS set-up failed: cannot load the CA {} '{}': {}",
                                         file ? "file" : "directory", file ? file : dir,
                                         takeTlsErrorReason("unknown error")));
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        throw setupError(fmt::format("TLS set-up failed: cannot load the system trust store: {}",
                                     takeTlsErrorReason("unknown error")));
    }
    if (options.certFile && options.keyFile) {
        // The files are read again here, so one that was removed or changed after its setter
        // accepted it is reported now, as a set-up failure.
        loadClientCertificate(ctx.get(), *options.certFile, *options.keyFile,
                              [](std::string&& message) {
                                  return QuorixException("TLS set-up failed: " + message,
                                                         ErrorKind::Tls);
                              });
    }
    // Ownership passes to the raw member, which the destructor frees; a step that can throw
    // belongs before this line.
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
