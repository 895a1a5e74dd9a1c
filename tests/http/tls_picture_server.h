#pragma once
// A loopback https server whose certificate a private authority issued (as a community that runs its own
// authority hands its members), serving one small PNG at a storage download address, as a served back
// end hands out for a member's picture.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/loopback_server.h"
#include "support/tiny_picture.h"
#include "support/tls_certificates.h"

namespace testing_support {

class TlsPictureServer {
public:
    static const std::vector<std::uint8_t>& picture() { return tinyPng(); }
    static constexpr const char* kPicturePath = "/v0/b/demo/o/profiles%2Fanna%2Fthumb_photo.jpg";

    explicit TlsPictureServer(const std::string& folder) {
        files_ = tls_files::makeAuthoritySignedCertificate(folder, "picture-server", "IP:127.0.0.1");
        if (files_.certificate.empty()) return;
        server_ = std::make_unique<LoopbackServer>(
            std::make_unique<httplib::SSLServer>(files_.certificate.c_str(), files_.key.c_str()), "https");
        if (!server_->server().is_valid()) return;
        // The server decodes the path before it matches it.
        server_->server().Get(R"(/v0/b/demo/o/profiles/anna/thumb_photo\.jpg)",
                              [](const httplib::Request&, httplib::Response& res) {
                                  res.set_content(std::string(picture().begin(), picture().end()), "image/png");
                              });
        started_ = server_->start();
    }

    bool ok() const { return started_; }
    // "https://127.0.0.1:<port>"
    std::string base() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
    std::string pictureAddress() const { return server_->url(std::string(kPicturePath) + "?alt=media"); }
    // The PEM file a member is given: the private authority's certificate.
    const std::string& authority() const { return files_.authority; }

private:
    tls_files::CertificateFiles files_;
    std::unique_ptr<LoopbackServer> server_;
    bool started_ = false;
};

}  // namespace testing_support
