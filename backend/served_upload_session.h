#pragma once
// A body taken as it arrives (an upload): its route's sink gets it a read at a time, within the body
// deadline; the answer (the sink's, a refusal, 408) goes back with the socket to a new HTTP session.
// Included only by served_server.cpp (see backend/served_server_parts.h).
#include "backend/served_http_session.h"

namespace backend {

template <class Stream>
class ServedUploadSession : public ServedSession, public std::enable_shared_from_this<ServedUploadSession<Stream>> {
public:
    // head: the request without its body, of bodyBytes; target as it came, for the shape of refusals.
    ServedUploadSession(std::shared_ptr<ServedServer::Impl> server, ServedIoShard& shard, ServedSocket<Stream> socket,
                        ServedBodyOpener opener, HttpRequest head, std::uint64_t bodyBytes, bool keepAlive,
                        std::string target)
        : server_(std::move(server)),
          shard_(shard),
          socket_(std::move(socket)),
          deadline_(shard.io),
          opener_(std::move(opener)),
          head_(std::move(head)),
          bodyLeft_(bodyBytes),
          keepAlive_(keepAlive),
          target_(std::move(target)) {}

    // On the I/O thread; received: what came after the head.
    void start(std::string received) {
        socket_.handTo(*server_, this, this->weak_from_this());
        in_ = std::move(received);
        taken_ = in_.size();
        auto self = this->shared_from_this();
        pace_ = ServedBodyPace::from(server_->limits);
        // Until its sink opens only the deadline counts: the server's own wait is not the client's pace.
        deadline_.arm(pace_.ends - std::chrono::steady_clock::now(), self, [self] {
            if (!self->closed_ && !self->answered_) self->answer(HttpResponse::error(408, "The request took too long."), true);
        });
        server_->scheduler->run(socket_.client, [self](std::shared_ptr<void> turn) {
            auto opened = servedOpenSink(self->opener_, self->head_);
            net::post(self->shard_.io, [self, opened = std::move(opened), turn]() mutable {
                if (self->closed_ || self->answered_) return;
                if (auto* refusal = std::get_if<HttpResponse>(&opened)) return self->answer(std::move(*refusal), true);
                self->sink_ = std::move(std::get<std::unique_ptr<ServedBodySink>>(opened));
                self->pace_.started = std::chrono::steady_clock::now();
                self->watchPace();
                if (auto expect = self->head_.header("Expect");
                    expect && servedIEquals(*expect, "100-continue") && self->in_.size() < self->bodyLeft_)
                    return self->sendContinue();
                self->feed();
            });
        });
    }

    void abort() override {
        auto self = this->shared_from_this();
        net::post(shard_.io, [self] { self->end(); });
    }

private:
    void sendContinue() {
        continuing_ = true;
        auto self = this->shared_from_this();
        net::async_write(*socket_.stream, net::buffer(kContinue), [self](const boost::system::error_code& ec,
                                                                         std::size_t) {
            self->continuing_ = false;
            if (self->closed_) return;
            if (ec) return self->closeNow();
            // Answered while it was written: the answer goes now.
            if (self->answered_) return self->handBackLater();
            self->feed();
        });
    }

    // Ends a body that is late or slower than its floor (408 and close), else watches on.
    void watchPace() {
        auto checked = pace_.check(server_->limits, taken_);
        if (auto* refusal = std::get_if<HttpResponse>(&checked)) return answer(std::move(*refusal), true);
        auto self = this->shared_from_this();
        deadline_.arm(std::get<std::chrono::steady_clock::duration>(checked), self, [self] {
            if (!self->closed_ && !self->answered_) self->watchPace();
        });
    }

    // Hands what arrived of the body to the sink, one piece at a time, then reads more.
    void feed() {
        if (sinkBusy_ || !sink_) return;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), bodyLeft_));
        if (n == 0) return bodyLeft_ == 0 ? finish() : readMore();
        std::string piece = in_.substr(0, n);
        in_.erase(0, n);
        bodyLeft_ -= n;
        sinkBusy_ = true;
        auto self = this->shared_from_this();
        server_->scheduler->run(socket_.client, [self, sink = sink_, piece = std::move(piece)](std::shared_ptr<void> turn) {
            std::optional<HttpResponse> refusal = servedSinkWrite(*sink, piece);
            net::post(self->shard_.io, [self, sink, refusal = std::move(refusal), turn]() mutable {
                self->sinkBusy_ = false;
                // Closed or answered meanwhile (a deadline): the sink is dropped, and discards.
                if (self->closed_ || self->answered_ || self->sink_ != sink) return;
                if (refusal) return self->answer(std::move(*refusal), true);
                self->feed();
            });
        });
    }

    void readMore() {
        if (!buffer_) buffer_ = std::make_unique<char[]>(kReadChunk);
        reading_ = true;
        auto self = this->shared_from_this();
        socket_.stream->async_read_some(net::buffer(buffer_.get(), kReadChunk),
                                        [self](const boost::system::error_code& ec, std::size_t n) {
                                            self->reading_ = false;
                                            if (self->closed_) return;
                                            // Answered while it waited (a deadline): what came is the
                                            // rest of a body refused with a close, and is dropped.
                                            if (self->answered_) return self->handBackLater();
                                            if (ec) return self->closeNow();
                                            self->in_.append(self->buffer_.get(), n);
                                            self->taken_ += n;
                                            self->feed();
                                        });
    }

    void finish() {
        deadline_.disarm();
        std::shared_ptr<ServedBodySink> sink = std::move(sink_);
        auto self = this->shared_from_this();
        server_->scheduler->run(socket_.client, [self, sink = std::move(sink)](std::shared_ptr<void> turn) mutable {
            HttpResponse response = servedSinkFinish(*sink);
            // The upload has ended: what it held (its place among the uploads) goes before its answer.
            sink.reset();
            net::post(self->shard_.io, [self, response = std::move(response), turn]() mutable {
                if (self->closed_ || self->answered_) return;
                self->answer(std::move(response), !self->keepAlive_);
            });
        });
    }

    // The upload ends with this answer; the sink, unfinished, discards what it took. The socket goes
    // back once no read or write of this session is pending on it: a read left behind would write the
    // client's next bytes into this session's buffer and take them from the next session.
    void answer(HttpResponse response, bool close) {
        answered_ = true;
        deadline_.disarm();
        sink_.reset();
        server_->shapeError(target_, response);
        later_.emplace(std::move(response), close);
        if (continuing_) return;
        if (reading_) {
            boost::system::error_code ignored;
            servedLowestLayer(*socket_.stream).cancel(ignored);
            return;
        }
        handBackLater();
    }

    // The answer kept by answer(), once nothing of this session is pending on the socket.
    void handBackLater() {
        if (auto later = std::exchange(later_, std::nullopt)) handBack(std::move(later->first), later->second);
    }

    void handBack(HttpResponse response, bool close) {
        closed_ = true;
        auto http = std::make_shared<ServedHttpSession<Stream>>(server_, shard_, std::move(socket_), true);
        next_ = http;
        http->resume(std::move(response), close, std::move(in_));
    }

    void closeNow() override {
        if (closed_) return;
        closed_ = true;
        deadline_.disarm();
        sink_.reset();
        socket_.close(*server_);
    }

    static constexpr std::size_t kReadChunk = 8192;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

    std::shared_ptr<ServedServer::Impl> server_;
    ServedIoShard& shard_;
    ServedSocket<Stream> socket_;
    ServedDeadline deadline_;
    ServedBodyPace pace_;
    std::uint64_t taken_ = 0;  // bytes of the body come so far
    ServedBodyOpener opener_;
    HttpRequest head_;
    std::uint64_t bodyLeft_;  // bytes of the body still to come to the sink
    bool keepAlive_;
    std::string target_;
    std::unique_ptr<char[]> buffer_;
    std::string in_;
    std::shared_ptr<ServedBodySink> sink_;
    bool sinkBusy_ = false;     // a piece is being written
    bool continuing_ = false;   // 100 Continue is being written
    bool reading_ = false;      // a read into buffer_ is pending
    std::optional<std::pair<HttpResponse, bool>> later_;  // the answer, until the socket is free to go back
    bool answered_ = false;
    bool closed_ = false;  // closed, or the socket handed back
};

}  // namespace backend
