// The HTTP worker when memory runs short: a request that cannot be copied
// never goes out, a reply whose bytes cannot be had, or that does not fit
// what the system can give, is released and counts as no reply; and the
// status of the final answer travels with every reply.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "base/byte_buffer.h"
#include "fakes/http_fake_server.h"
#include "service/net_helper.h"
#include "service/net_reply_limits.h"
#include "service/net_service.h"
#include "support/child_process.h"
#include "support/failed_allocations.h"
#include "support/log_settings.h"
#include "support/ports.h"
#include "support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;
using zq_camera_service::ByteBuffer;
using zq_camera_service::NetHelper;
using zq_camera_service::NetMessage;
using zq_camera_service::NetService;
using zq_test::HttpReply;

constexpr size_t kMiB = 1u << 20;

using zq_test::FailedAllocations;

class NetServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    NetService::GetInstance()->StartService();
  }

  static NetMessage Request(const std::string& method, const std::string& url, const std::string& body = "{}") {
    NetMessage request;
    request.method = method;
    request.url = url;
    if (method == "post") request.SetBody(body);
    return request;
  }
  static NetMessage Exchange(NetMessage& request) {
    NetMessage reply;
    // Stale bytes: an exchange without a reply must not leave them.
    reply.SetData("stale", 5);
    reply.http_status = 299;
    EXPECT_EQ(0, NetHelper::GetInstance()->SendSyncMessage(request, reply));
    return reply;
  }

  zq_test::ScopedLogSettings logs_{4, 3, ""};
  zq_test::HttpFakeServer fake_;
};

TEST_F(NetServiceTest, ARequestThatCannotBeCopiedIsNeverSent) {
  fake_.SetHandler("POST", "/zarnu/retailapi/facedetect",
                   [](const zq_test::HttpRequestRecord& got) { return HttpReply::Text("got " + std::to_string(got.body.size())); });
  const std::string body(600 * 1024, 'f');
  NetMessage request = Request("post", fake_.url("/zarnu/retailapi/facedetect"), body);
  request.header = "Content-Type: application/x-protobuf";
  NetMessage reply;
  std::string out;
  {
    zq_test::StdoutCapture capture;
    FailedAllocations failing(512 * 1024);
    reply = Exchange(request);
    out = capture.Text();
  }
  EXPECT_EQ(0, reply.data_len);
  EXPECT_FALSE(reply.HasReply());
  EXPECT_EQ(0, reply.http_status);
  EXPECT_EQ(1u, zq_test::CountOccurrences(out, "Service | ERROR: ")) << out;
  EXPECT_EQ(1u, zq_test::CountOccurrences(
                    out, "Service | ERROR: Post failed, no memory for a copy of the request: " + request.url + "\n"))
      << out;

  // The next exchange goes out with its own body, and is the first the peer sees.
  EXPECT_EQ("got " + std::to_string(body.size()), Exchange(request).Reply());
  ASSERT_EQ(1u, fake_.RequestCount());
  EXPECT_EQ(body, fake_.Requests()[0].body);
}

TEST_F(NetServiceTest, AReplyWhoseBytesCannotBeHadIsReleasedWithOneLine) {
  const HttpReply replies[] = {
      HttpReply::Bytes(std::string(3 * kMiB, 'a'), "application/zip"),
      HttpReply::Chunked(std::string(64 * 1024, 'c'), 48),
  };
  for (const HttpReply& answer : replies) {
    SCOPED_TRACE(answer.chunked ? "chunked" : "length announced");
    fake_.SetReply("GET", "/package.zip", answer);
    NetMessage request = Request("get", fake_.url("/package.zip"));
    request.max_reply_bytes = zq_camera_service::kMaxDownloadReplyBytes;
    NetMessage reply;
    std::string out;
    {
      zq_test::StdoutCapture capture;
      FailedAllocations failing(kMiB);
      reply = Exchange(request);
      out = capture.Text();
    }
    EXPECT_EQ(0, reply.data_len);
    EXPECT_FALSE(reply.over_limit);
    EXPECT_EQ(0u, reply.memory_needed);
    EXPECT_EQ(1u, zq_test::CountOccurrences(out, "Service | ERROR: ")) << out;
    EXPECT_EQ(1u, zq_test::CountOccurrences(out, "could not be held, out of memory: " + request.url + "\n")) << out;
    EXPECT_EQ(static_cast<int32_t>(3 * kMiB), Exchange(request).data_len);
  }
}

// A reply of a request that asks for the weighing is stopped before its
// body when its announced length does not fit (a peer sending a byte a
// second would otherwise hold the exchange for its whole time-out), or at
// the first growth that does not, with the figures for the caller to report.
TEST_F(NetServiceTest, AReplyThatDoesNotFitTheMemoryLeftIsStoppedForTheCallerToReport) {
  const unsigned long long kNeverFits = 1ull << 60;
  // The trickling peer's first byte comes this long after its headers,
  // within the exchange's time-out: an exchange not stopped before the body
  // waits for it at least.
  const auto kTrickleGap = 10s;
  struct Case {
    const char* name;
    HttpReply answer;
    bool weighed;
    unsigned long long reserve;
    unsigned long long needed;  // 0: the reply is kept
  };
  const Case cases[] = {
      {"announced, trickled",
       HttpReply::Trickle(HttpReply::Bytes(std::string(10000, 's'), "application/zip"), 1, kTrickleGap), true,
       kNeverFits, 10000 + kNeverFits},
      {"chunked", HttpReply::Chunked(std::string(1000, 'c'), 0), true, kNeverFits, 4096 + kNeverFits},
      {"announced, fits", HttpReply::Bytes(std::string(3 * kMiB, 'a'), "application/zip"), true, 0, 0},
      {"chunked, fits", HttpReply::Chunked(std::string(64 * 1024, 'c'), 48), true, 0, 0},
      {"not asked for", HttpReply::Bytes(std::string(3 * kMiB, 'a'), "application/zip"), false, kNeverFits, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetReply("GET", "/package.zip", c.answer);
    NetMessage request = Request("get", fake_.url("/package.zip"));
    request.max_reply_bytes = zq_camera_service::kMaxDownloadReplyBytes;
    request.timeout = 30;
    request.fit_in_memory = c.weighed;
    request.memory_reserve = c.reserve;
    zq_test::StdoutCapture capture;
    auto started = std::chrono::steady_clock::now();
    NetMessage reply = Exchange(request);
    auto took = std::chrono::steady_clock::now() - started;
    std::string out = capture.Text();
    EXPECT_EQ(200, reply.http_status);
    EXPECT_EQ(c.needed, reply.memory_needed);
    if (c.needed == 0) {
      EXPECT_EQ(static_cast<int32_t>(3 * kMiB), reply.data_len);
      EXPECT_EQ(0u, reply.memory_available);
      continue;
    }
    EXPECT_EQ(0, reply.data_len);
    EXPECT_FALSE(reply.over_limit);
    EXPECT_GT(reply.memory_available, 0u);
    EXPECT_LT(reply.memory_available, reply.memory_needed);
    EXPECT_LT(took, kTrickleGap / 2) << "not stopped at once: the exchange waited for the peer";
    EXPECT_EQ(0u, zq_test::CountOccurrences(out, "Service | ERROR: ")) << out;
  }
}

TEST_F(NetServiceTest, TheStatusOfTheFinalAnswerTravelsWithEveryReply) {
  const int statuses[] = {200, 204, 302, 404, 503};
  for (const char* method : {"get", "post"}) {
    for (int status : statuses) {
      SCOPED_TRACE(std::string(method) + " " + std::to_string(status));
      fake_.SetReply("*", "/answer", HttpReply::Text(status == 204 ? "" : "<html>page</html>", status));
      NetMessage request = Request(method, fake_.url("/answer"));
      EXPECT_EQ(status, Exchange(request).http_status);
    }
  }
  zq_test::ClosedTcpPort closed;
  NetMessage refused = Request("get", "http://127.0.0.1:" + std::to_string(closed.port()) + "/x");
  EXPECT_EQ(0, Exchange(refused).http_status);
}

}  // namespace
