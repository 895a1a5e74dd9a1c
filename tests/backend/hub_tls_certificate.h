#pragma once
// A self-signed certificate and key for a TLS video hub, made with the openssl
// command line for one subject alternative name ("IP:127.0.0.1", "DNS:...").
#include <cstdlib>
#include <string>

namespace hub_tls {

struct CertificateFiles {
    std::string certificate;
    std::string key;
};

// Empty names when openssl fails.
inline CertificateFiles makeSelfSignedHubCertificate(const std::string& folder, const std::string& name,
                                                     const std::string& altName) {
    CertificateFiles files{folder + "/" + name + "-cert.pem", folder + "/" + name + "-key.pem"};
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=pendrake-hub-test "
                       "-addext subjectAltName=" + altName + " -keyout '" + files.key + "' -out '" +
                       files.certificate + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) return {};
    return files;
}

}  // namespace hub_tls
