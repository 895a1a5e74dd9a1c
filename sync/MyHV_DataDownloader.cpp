#include "sync/MyHV_DataDownloader.h"

#include "model/MyHV_Utils.h"
#include "platform/foundation/dispatch.h"
#include "platform/http/http_client.h"
#include "platform/http/media_origins.h"

std::shared_ptr<MyHV_DataDownloader> MyHV_DataDownloader::create(pf::http::Client* http) {
    return std::shared_ptr<MyHV_DataDownloader>(new MyHV_DataDownloader(http));
}

std::int32_t MyHV_DataDownloader::progressValue(std::int64_t received, std::int64_t expected) {
    if (expected <= 0) return 0;
    float share = static_cast<float>(received) / static_cast<float>(expected);
    return static_cast<std::int32_t>(share);
}

void MyHV_DataDownloader::downloadDataFromUrl(const std::string& url, Completion completion, Progress progress,
                                              std::size_t maxBytes) {
    MyHV_Utils::logCurrentMethod("MyHV_DataDownloader:downloadDataFromUrl");
    progressHandler_ = std::move(progress);
    completionHandler_ = std::move(completion);
    if (!pf::http::mayFetchMedia(url)) {
        // Not on the community's storage: never requested; the caller shows its placeholder.
        pf::mainQueue().async([self = shared_from_this()] {
            auto completion = std::move(self->completionHandler_);
            self->completionHandler_ = nullptr;
            self->progressHandler_ = nullptr;
            if (completion) completion(std::nullopt, MyHV_Utils::createGenericErrorWithCode(0));
        });
        return;
    }
    pf::http::Client& client = http_ ? *http_ : pf::http::Client::shared();
    auto self = shared_from_this();  // held by the transfer until it ends
    bool responded = false;
    pf::http::Request request(url);
    request.maxBodyBytes = maxBytes;
    request.media = true;
    client.download(
        std::move(request),
        [self, responded](std::int64_t received, std::int64_t expected) mutable {
            if (!responded) {
                responded = true;
                MyHV_Utils::logCurrentMethod("MyHV_DataDownloader:URLSession:dataTask");
            }
            if (self->progressHandler_) self->progressHandler_(progressValue(received, expected));
        },
        [self](pf::http::Response response) {
            MyHV_Utils::logCurrentMethod("MyHV_DataDownloader:URLSession:task");
            auto completion = std::move(self->completionHandler_);
            self->completionHandler_ = nullptr;
            self->progressHandler_ = nullptr;
            if (!completion) return;
            if (response.error) {
                std::optional<Data> partial;
                if (response.statusCode != 0) partial = std::move(response.body);
                completion(std::move(partial), response.error);
            } else if (response.statusCode >= 200 && response.statusCode < 300) {
                completion(std::move(response.body), std::nullopt);
            } else {
                completion(std::nullopt, MyHV_Utils::createGenericErrorWithCode(0));
            }
        },
        pf::mainQueue());
}
