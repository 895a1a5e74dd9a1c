#pragma once
// Certificates for TLS tests, made with the openssl command line for one subject alternative name
// ("IP:127.0.0.1", "DNS:localhost", ...): a self-signed one (its own authority), or one signed by a
// private authority made beside it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace tls_files {

struct CertificateFiles {
    std::string certificate;
    std::string key;
    std::string authority;  // the PEM file to trust: the certificate itself when self-signed
};

// Empty names when openssl fails.
inline CertificateFiles makeSelfSignedCertificate(const std::string& folder, const std::string& name,
                                                  const std::string& altName) {
    CertificateFiles files{folder + "/" + name + "-cert.pem", folder + "/" + name + "-key.pem", ""};
    files.authority = files.certificate;
    std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=pendrake-test "
        "-addext subjectAltName=" +
        altName + " -keyout '" + files.key + "' -out '" + files.certificate + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) return {};
    return files;
}

// The server's certificate is issued by an authority of its own ("<name>-authority.pem"), as a
// community that runs its own authority hands its members.
inline CertificateFiles makeAuthoritySignedCertificate(const std::string& folder, const std::string& name,
                                                       const std::string& altName) {
    std::string base = folder + "/" + name;
    CertificateFiles files{base + "-cert.pem", base + "-key.pem", base + "-authority.pem"};
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=pendrake-test-authority -keyout '" +
                       base + "-authority-key.pem' -out '" + files.authority +
                       "' 2>/dev/null && "
                       "openssl req -newkey rsa:2048 -nodes -subj /CN=pendrake-test -addext subjectAltName=" +
                       altName + " -keyout '" + files.key + "' -out '" + base +
                       ".csr' 2>/dev/null && "
                       "openssl x509 -req -in '" +
                       base + ".csr' -CA '" + files.authority + "' -CAkey '" + base +
                       "-authority-key.pem' -CAcreateserial -days 2 -copy_extensions copy -out '" + files.certificate +
                       "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) return {};
    return files;
}

// The certificate's SHA-256 fingerprint as the openssl command line gives it ("AB:CD:..."), "" on failure.
inline std::string sha256Fingerprint(const std::string& certificateFile) {
    std::string out;
    std::unique_ptr<FILE, decltype(&pclose)> run(
        popen(("openssl x509 -noout -fingerprint -sha256 -in '" + certificateFile + "' 2>/dev/null").c_str(), "r"),
        &pclose);
    char buffer[256];
    while (run && std::fgets(buffer, sizeof buffer, run.get())) out += buffer;
    auto equals = out.find('=');
    auto end = out.find_last_not_of("\r\n");
    return equals == std::string::npos || end == std::string::npos || end <= equals
               ? ""
               : out.substr(equals + 1, end - equals);
}

}  // namespace tls_files
