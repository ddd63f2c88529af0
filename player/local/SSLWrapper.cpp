#include "SSLWrapper.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace local_tls {

// A certificate file is small; anything larger is not one.
constexpr off_t kMaxIdentityFile = 1 << 20;

// Encrypted keys are refused rather than prompting on the host's terminal.
int no_pass_phrase(char*, int, int, void*)
{
    return 0;
}

// Servers ask for a client certificate but accept any chain: printers and
// relay clients present their own certificates, and no trust anchor reaches
// this library. SslCertify then checks that one was presented.
int accept_any_chain(int, X509_STORE_CTX*)
{
    return 1;
}

std::string read_identity_file(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot open certificate file: %s\n", path, std::strerror(errno));
        return {};
    }
    std::string data;
    struct stat st {};
    // Checked on the opened file, so the file read is the file checked.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxIdentityFile) {
        std::fprintf(stderr, "%s: not a certificate file\n", path);
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::fprintf(stderr, "%s: the private key is accessible to group or others; refused\n", path);
    } else {
        data.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = read(fd, &data[done], data.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        data.resize(done);
    }
    close(fd);
    return data;
}

// Loads the certificate (and any chain certificates) and the private key of
// one PEM file into context. Failures are printed to standard error: the
// process goes on, and whoever set the file learns why it is not used.
bool load_identity(SSL_CTX* context, const char* path)
{
    const std::string pem = read_identity_file(path);
    if (pem.empty())
        return false;
    BIO* certs = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = certs ? PEM_read_bio_X509_AUX(certs, nullptr, no_pass_phrase, nullptr) : nullptr;
    bool ok = cert != nullptr && SSL_CTX_use_certificate(context, cert) == 1;
    X509_free(cert);
    while (ok) {
        X509* extra = PEM_read_bio_X509(certs, nullptr, no_pass_phrase, nullptr);
        if (extra == nullptr)
            break;
        if (SSL_CTX_add0_chain_cert(context, extra) != 1) {
            X509_free(extra);
            ok = false;
        }
    }
    BIO_free(certs);
    if (!ok) {
        ERR_print_errors_fp(stderr);
        std::fprintf(stderr, "%s: no usable certificate\n", path);
        return false;
    }
    ERR_clear_error(); // the end of the chain leaves a "no start line" behind

    BIO* keys = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = keys ? PEM_read_bio_PrivateKey(keys, nullptr, no_pass_phrase, nullptr) : nullptr;
    BIO_free(keys);
    if (key == nullptr) {
        ERR_print_errors_fp(stderr);
        std::fprintf(stderr, "%s: no usable private key\n", path);
        return false;
    }
    ok = SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    EVP_PKEY_free(key);
    if (!ok) {
        ERR_print_errors_fp(stderr);
        std::fprintf(stderr, "Private key does not match the certificate public key\n");
    }
    return ok;
}

// The setting's value, or null when it is unset or empty.
const char* configured_identity()
{
    const char* path = std::getenv(kLocalCertSetting);
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

void set_common_options(SSL_CTX* context)
{
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A write may stop after any record and resume from another buffer
    // address holding the same bytes.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer that closes its socket without a TLS close ends a read with a
    // plain end of connection, as it does for every other peer. Messages
    // carry their own length, so a cut message is still noticed.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // One receive fetches many small messages instead of two per record.
    SSL_CTX_set_read_ahead(context, 1);
}

SSL_CTX* make_client_context()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr)
        return nullptr;
    set_common_options(context);
    bool ok = SSL_CTX_set_cipher_list(context, "HIGH:MEDIA:LOW:!DH") == 1;
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_verify_depth(context, 10);
    if (ok) {
        if (const char* path = configured_identity())
            ok = load_identity(context, path);
    }
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

SSL_CTX* make_server_context()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    set_common_options(context);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, accept_any_chain);
    static const unsigned char session_context[] = "zelvo-local";
    SSL_CTX_set_session_id_context(context, session_context, sizeof(session_context) - 1);
    const char* path = configured_identity();
    if (!load_identity(context, path != nullptr ? path : kLocalDefaultCertFile)) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// One context of a kind per process. A context that could not be made is
// tried again at the next use, so fixing the certificate file needs no
// restart of the host.
class ContextSlot {
public:
    explicit ContextSlot(SSL_CTX* (*make)()) : m_make(make) {}
    // Never throws: it runs under the library's C functions.
    SSL_CTX* get() noexcept
    {
        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_context == nullptr) {
                m_context = m_make();
                ERR_clear_error();
            }
            return m_context;
        } catch (...) {
            return nullptr;
        }
    }

private:
    SSL_CTX* (*m_make)();
    std::mutex m_mutex;
    SSL_CTX* m_context = nullptr;
};

// Socket writes with MSG_NOSIGNAL; everything else is the socket BIO's own.
int send_no_signal(BIO* bio, const char* data, int length)
{
    const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
    errno = 0;
    const int sent = static_cast<int>(send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL));
    BIO_clear_retry_flags(bio);
    if (sent <= 0 && BIO_sock_should_retry(sent))
        BIO_set_retry_write(bio);
    return sent;
}

BIO_METHOD* make_socket_method()
{
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* method =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "zelvo local socket");
    if (method == nullptr)
        return nullptr;
    BIO_meth_set_write(method, send_no_signal);
    BIO_meth_set_read(method, BIO_meth_get_read(base));
    BIO_meth_set_puts(method, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(method, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(method, BIO_meth_get_create(base));
    BIO_meth_set_destroy(method, BIO_meth_get_destroy(base));
    return method;
}

} // namespace local_tls

SSL_CTX* SslClientContext()
{
    static local_tls::ContextSlot slot(local_tls::make_client_context);
    return slot.get();
}

SSL_CTX* SslServerContext()
{
    static local_tls::ContextSlot slot(local_tls::make_server_context);
    return slot.get();
}

SSL* SslNewConnection(SSL_CTX* context, int fd)
{
    static BIO_METHOD* const method = local_tls::make_socket_method();
    if (context == nullptr || method == nullptr)
        return nullptr;
    SSL* connection = SSL_new(context);
    BIO* bio = connection ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        SSL_free(connection);
        SslPrintError();
        return nullptr;
    }
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(connection, bio, bio);
    return connection;
}

int SslCertify(SSL* connection)
{
    X509* cert = SSL_get1_peer_certificate(connection);
    int result = -1;
    if (cert != nullptr) {
        char name[256];
        const X509_NAME* subject = X509_get_subject_name(cert);
        const X509_NAME* issuer = X509_get_issuer_name(cert);
        if (subject != nullptr && issuer != nullptr && X509_NAME_oneline(subject, name, sizeof(name)) != nullptr &&
            X509_NAME_oneline(issuer, name, sizeof(name)) != nullptr)
            result = 0;
        X509_free(cert);
    }
    if (result != 0)
        SslPrintError();
    return result;
}

void SslPrintError()
{
    ERR_clear_error();
}

int Socket_Error(int result)
{
    if (result != -1)
        return result;
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS)
        return 2;
    return error != 0 ? -error : -1;
}

int Ssl_Error(SSL* connection, int result)
{
    const int kind = SSL_get_error(connection, result);
    switch (kind) {
    case SSL_ERROR_NONE:
        return result != 0 ? result : -1;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return 2;
    case SSL_ERROR_SYSCALL:
        return Socket_Error(-1);
    default:
        return -kind;
    }
}
