/*
 * Creates a fresh P-256 key and a self-signed certificate with OpenSSL and writes both as PEM
 * files. generate is the only way to get an instance, and the destructor frees the key and the
 * certificate it owns. The two helpers add X.509v3 extensions and serialise an OpenSSL object
 * through a memory BIO.
 */
#include "sandbox/SelfSignedCertificate.h"

#include "core/JsonIo.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace sandbox {

namespace {

// Builds the extension from its text form with the certificate as both subject and issuer, which
// the subject key identifier "hash" value relies on. Returns false when the text cannot be parsed
// or adding fails. The extension is freed in every case, since X509_add_ext stores its own copy.
bool add_extension(X509* cert, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Returns the PEM text that write produces, or an empty string when the BIO cannot be created or
// the write fails. The data is copied out before BIO_free releases the buffer.
std::string pem_of(int (*write)(BIO*, void*), void* object)
{
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    if (bio != nullptr && write(bio, object) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(bio);
    return out;
}

} // namespace

SelfSignedCertificate::~SelfSignedCertificate()
{
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

std::unique_ptr<SelfSignedCertificate> SelfSignedCertificate::generate(const std::filesystem::path& dir,
                                                                      std::string* error)
{
    auto fail = [&](const std::string& why) -> std::unique_ptr<SelfSignedCertificate> {
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    };
    // From here on, out owns key_ and cert_, so each early return through fail frees whatever has
    // already been created.
    std::unique_ptr<SelfSignedCertificate> out(new SelfSignedCertificate());
    out->key_ = EVP_EC_gen("P-256");
    if (out->key_ == nullptr) {
        return fail("could not generate a key");
    }
    out->cert_ = X509_new();
    X509* cert = out->cert_;
    // A random 16-byte serial with its top bit cleared, so the integer stays positive as
    // certificate serials must.
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serial_ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(cert);
    // Version value 2 means X.509 v3, which the extensions require. Validity starts an hour before
    // now and lasts 30 days. The issuer name is the subject name because the certificate signs
    // itself.
    const bool ok = serial_ok && X509_set_version(cert, 2) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) != nullptr &&
                    X509_set_pubkey(cert, out->key_) == 1 &&
                    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>("Sorvanta sandbox"), -1, -1, 0) == 1 &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1 &&
                    X509_set_issuer_name(cert, name) == 1 &&
                    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
                    add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
                    add_extension(cert, NID_ext_key_usage, "serverAuth") &&
                    add_extension(cert, NID_subject_key_identifier, "hash") &&
                    add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") &&
                    X509_sign(cert, out->key_, EVP_sha256()) > 0;
    if (!ok) {
        return fail("could not build the certificate");
    }

    // A failure to create the directory is not reported here; it surfaces when the key file write
    // fails.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string cert_pem = pem_of([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, cert);
    const std::string key_pem = pem_of(
        [](BIO* b, void* o) {
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
        },
        out->key_);
    std::string why;
    core::AtomicWriteOptions key_options;
    // The key file is written first with mode 0600. Because || short-circuits, a failed key write
    // skips the certificate write.
    key_options.mode = 0600;
    if (!core::write_file_atomic(dir / "sandbox-key.pem", key_pem, &why, key_options) ||
        !core::write_file_atomic(dir / "sandbox-cert.pem", cert_pem, &why)) {
        return fail("could not write the certificate files: " + why);
    }
    // The stored path is absolute, so it stays valid when printed regardless of the working
    // directory.
    out->cert_path_ = std::filesystem::absolute(dir / "sandbox-cert.pem");
    return out;
}

} // namespace sandbox
