// The libcurl SOAP transport against small loopback servers: answers, HTTP errors, silence,
// refusal and oversized answers.
#include "platform/ksh_soapclient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Listens on a free loopback port; answers each connection with reply (read after the request
// body arrived), or stays silent when reply is empty.
class Responder {
 public:
  explicit Responder(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "///nex/soap"; }
  std::string received;

 private:
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (received.find("</QV_Export>") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    if (!reply_.empty()) {
      (void)!write(c, reply_.data(), reply_.size());
    } else {
      while (!stop_) usleep(10000);
    }
    close(c);
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string http(int status, const std::string &body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const char kBody[] = "<QV_Export><filename>a</filename></QV_Export>";

int post(const std::string &url, char **response) {
  return KSH_GetSoapClient()->post(url.c_str(), kBody, sizeof kBody - 1, nullptr, response);
}

TEST(SoapClient, AnswerAndHttpError) {
  {
    Responder r(http(200, "<DATA/>"));
    char *resp = nullptr;
    EXPECT_EQ(post(r.url(), &resp), KSH_SOAP_OK);
    ASSERT_NE(resp, nullptr);
    EXPECT_STREQ(resp, "<DATA/>");
    std::free(resp);
    EXPECT_NE(r.received.find("POST ///nex/soap"), std::string::npos) << r.received;
    EXPECT_NE(r.received.find("text/xml"), std::string::npos);
  }
  {
    Responder r(http(500, "<fault/>"));
    char *resp = nullptr;
    EXPECT_EQ(post(r.url(), &resp), KSH_SOAP_HTTPERROR);
    ASSERT_NE(resp, nullptr);
    EXPECT_STREQ(resp, "<fault/>");
    std::free(resp);
  }
}

TEST(SoapClient, SilentServerTimesOut) {
  setenv("KUI_SOAP_TIMEOUT", "1", 1);
  Responder r("");
  char *resp = nullptr;
  EXPECT_EQ(post(r.url(), &resp), KSH_SOAP_TIMEOUT);
  EXPECT_EQ(resp, nullptr);
  unsetenv("KUI_SOAP_TIMEOUT");
}

TEST(SoapClient, RefusedBadAndTooLarge) {
  std::string closedUrl;
  {
    Responder r(http(200, "x"));
    closedUrl = r.url();
    char *resp = nullptr;
    (void)post(r.url(), &resp);  // let the responder finish
    std::free(resp);
  }
  char *resp = nullptr;
  EXPECT_EQ(post(closedUrl, &resp), KSH_SOAP_NOCONNECT);
  EXPECT_EQ(post("ftp://127.0.0.1/x", &resp), KSH_SOAP_BADARG);
  EXPECT_EQ(KSH_GetSoapClient()->post(nullptr, kBody, 1, nullptr, &resp), KSH_SOAP_BADARG);
  setenv("KUI_SOAP_MAX_RESPONSE", "100", 1);
  {
    Responder r(http(200, std::string(1000, 'x')));
    EXPECT_EQ(post(r.url(), &resp), KSH_SOAP_TOOLARGE);
    EXPECT_EQ(resp, nullptr);
  }
  unsetenv("KUI_SOAP_MAX_RESPONSE");
  EXPECT_STREQ(KSH_SoapStatusText(KSH_SOAP_TIMEOUT), "server did not answer in time");
}

}  // namespace
