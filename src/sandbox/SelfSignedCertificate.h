#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

namespace sandbox {

// A fresh key and self-signed certificate for 127.0.0.1, ::1 and localhost, written as PEM
// files so that a client can be told to trust exactly this certificate.
class SelfSignedCertificate final
{
public:
    // Generates and writes {dir}/sandbox-cert.pem (0644) and {dir}/sandbox-key.pem (0600).
    // Returns nullptr with the reason in *error on failure.
    static std::unique_ptr<SelfSignedCertificate> generate(const std::filesystem::path& dir, std::string* error);

    ~SelfSignedCertificate();
    SelfSignedCertificate(const SelfSignedCertificate&) = delete;
    SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

    X509* certificate() const { return cert_; }
    EVP_PKEY* key() const { return key_; }
    const std::filesystem::path& cert_path() const { return cert_path_; }

private:
    SelfSignedCertificate() = default;

    X509* cert_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    std::filesystem::path cert_path_;
};

} // namespace sandbox
