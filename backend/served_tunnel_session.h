#pragma once
// An upgraded connection (the video relay), relayed to the local socket its route handed over until
// either side closes. Included only by served_server.cpp (see backend/served_server_parts.h).
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "backend/served_socket.h"

namespace backend {

template <class Stream>
class ServedTunnelSession : public ServedSession, public std::enable_shared_from_this<ServedTunnelSession<Stream>> {
public:
    ServedTunnelSession(std::shared_ptr<ServedServer::Impl> server, ServedIoShard& shard, ServedSocket<Stream> socket)
        : server_(std::move(server)), shard_(shard), socket_(std::move(socket)), deadline_(shard.io) {}

    // On the I/O thread: fd (owned from now on) first gets head, the request as it came and what
    // followed it.
    void start(int fd, std::string head) {
        socket_.handTo(*server_, this, this->weak_from_this());
        boost::system::error_code ec;
        tunnel_ = std::make_unique<net::local::stream_protocol::socket>(shard_.io);
        tunnel_->assign(net::local::stream_protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            return closeNow();
        }
        upward_ = std::make_unique<char[]>(kTunnelChunk);
        downward_ = std::make_unique<char[]>(kTunnelChunk);
        head_ = std::move(head);
        auto self = this->shared_from_this();
        net::async_write(*tunnel_, net::buffer(head_), [self](const boost::system::error_code& e, std::size_t) {
            if (e || self->closed_) return self->closeNow();
            self->head_.clear();
            self->head_.shrink_to_fit();
            self->relayUpward();
        });
        relayDownward();
    }

    void abort() override {
        auto self = this->shared_from_this();
        net::post(shard_.io, [self] { self->closeNow(); });
    }

private:
    // The client's bytes to the tunnel, one read at a time.
    void relayUpward() {
        auto self = this->shared_from_this();
        socket_.stream->async_read_some(
            net::buffer(upward_.get(), kTunnelChunk), [self](const boost::system::error_code& ec, std::size_t n) {
                if (ec || self->closed_) return self->closeNow();
                net::async_write(*self->tunnel_, net::buffer(self->upward_.get(), n),
                                 [self](const boost::system::error_code& e, std::size_t) {
                                     if (e || self->closed_) return self->closeNow();
                                     self->relayUpward();
                                 });
            });
    }

    // The tunnel's bytes to the client; a client that does not take them within the write timeout is dropped.
    void relayDownward() {
        auto self = this->shared_from_this();
        tunnel_->async_read_some(
            net::buffer(downward_.get(), kTunnelChunk), [self](const boost::system::error_code& ec, std::size_t n) {
                if (ec || self->closed_) return self->closeNow();
                self->deadline_.arm(std::chrono::milliseconds(self->server_->limits.writeTimeoutMs), self, [self] {
                    if (!self->closed_) self->closeNow();
                });
                net::async_write(*self->socket_.stream, net::buffer(self->downward_.get(), n),
                                 [self](const boost::system::error_code& e, std::size_t) {
                                     if (e || self->closed_) return self->closeNow();
                                     self->deadline_.disarm();
                                     self->relayDownward();
                                 });
            });
    }

    void closeNow() override {
        if (closed_) return;
        closed_ = true;
        deadline_.disarm();
        socket_.close(*server_);
        boost::system::error_code ignored;
        if (tunnel_) tunnel_->close(ignored);
    }

    static constexpr std::size_t kTunnelChunk = 64 * 1024;

    std::shared_ptr<ServedServer::Impl> server_;
    ServedIoShard& shard_;
    ServedSocket<Stream> socket_;
    ServedDeadline deadline_;
    std::unique_ptr<net::local::stream_protocol::socket> tunnel_;
    std::string head_;
    std::unique_ptr<char[]> upward_, downward_;
    bool closed_ = false;
};

}  // namespace backend
