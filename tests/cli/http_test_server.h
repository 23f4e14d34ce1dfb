// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: one connection at a
// time, each answered by the test's handler and closed. Bounded: it stops when
// destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantri::cli::testing {

struct HttpRequest {
  std::string request_line;
  std::string headers;  // raw header lines
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    size_t pos = 0;
    while (pos < headers.size()) {
      size_t end = headers.find("\r\n", pos);
      if (end == std::string::npos) end = headers.size();
      std::string_view line(headers.data() + pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon == name.size() &&
          strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      pos = end + 2;
    }
    return std::nullopt;
  }
};

struct HttpReply {
  std::string bytes;        // written as is
  int delay_before_ms = 0;  // before writing
  int delay_after_ms = 0;   // after writing, before closing
};

inline std::string Response(int status, std::string_view reason, std::string_view body,
                            std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

class TestHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      HttpRequest req;
      if (ReadRequest(conn, &req)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(req);
        }
        HttpReply reply = handler_(req);
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_before_ms));
        size_t done = 0;
        while (done < reply.bytes.size()) {
          ssize_t n =
              ::send(conn, reply.bytes.data() + done, reply.bytes.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_after_ms));
      }
      ::close(conn);
    }
  }

  static bool ReadRequest(int conn, HttpRequest* req) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos) head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      size_t line_end = data.find("\r\n");
      req->request_line = data.substr(0, line_end);
      req->headers = data.substr(line_end + 2, head_end - line_end - 2);
      size_t length = 0;
      if (auto cl = req->Header("Content-Length")) length = std::stoul(*cl);
      if (data.size() >= head_end + 4 + length) {
        req->body = data.substr(head_end + 4, length);
        return true;
      }
    }
    return false;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

}  // namespace vantri::cli::testing
