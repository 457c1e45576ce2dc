/*
 * Tests IpcReplyBound, the wait allowed for a reply. Starting from a first bound of 10 s, each
 * sequence applies TimedOut(id), Answered() or nothing, then checks For(id). Time-outs in a row
 * double the bound up to sixteen times the first, and an answer brings the first bound back. An id
 * that has not timed out gets the first bound, and longest() gives the cap.
 */
#include "service/ipc_reply_bound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zq_camera_service::IpcReplyBound;

// One step on a bound: what happened, to which request, and the bound the
// next send of `id` gets afterwards.
struct Step {
  // kNone applies no event and only checks For, which shows the bound another id gets.
  enum Event { kTimedOut, kAnswered, kNone } event;
  const char* id;
  std::chrono::milliseconds next;
};

struct BoundCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class IpcReplyBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(IpcReplyBoundTest, BoundFollowsTheTimeOutsInARow) {
  IpcReplyBound bound(10s);
  // A fresh bound gives the first bound to any id.
  EXPECT_EQ(10s, bound.For("1"));
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    if (step.event == Step::kTimedOut) bound.TimedOut(step.id);
    if (step.event == Step::kAnswered) bound.Answered();
    // `next` is checked after the step's event, so it is the bound of the send that follows.
    EXPECT_EQ(step.next, bound.For(step.id)) << "step " << i << ", request " << step.id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, IpcReplyBoundTest,
    ::testing::Values(
        BoundCase{"doubles_up_to_sixteen_times_the_first",
                  {{Step::kTimedOut, "1", 20s},
                   {Step::kTimedOut, "1", 40s},
                   {Step::kTimedOut, "1", 80s},
                   {Step::kTimedOut, "1", 160s},
                   {Step::kTimedOut, "1", 160s},
                   {Step::kTimedOut, "1", 160s}}},
        BoundCase{"a_reply_brings_the_first_back",
                  {{Step::kTimedOut, "1", 20s},
                   {Step::kTimedOut, "1", 40s},
                   {Step::kAnswered, "1", 10s},
                   {Step::kTimedOut, "1", 20s}}},
        // The next request did not time out yet: it starts from the first
        // bound, and its own time-outs grow from there.
        BoundCase{"another_request_starts_from_the_first",
                  {{Step::kTimedOut, "1", 20s},
                   {Step::kTimedOut, "1", 40s},
                   {Step::kNone, "2", 10s},
                   {Step::kTimedOut, "2", 20s},
                   {Step::kNone, "1", 10s}}}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

TEST(IpcReplyBoundLongestTest, LongestIsFourDoublingsOfTheFirst) {
  EXPECT_EQ(160s, IpcReplyBound(10s).longest());
  // Four doublings: 200 ms × 16 = 3200 ms.
  EXPECT_EQ(3200ms, IpcReplyBound(200ms).longest());
}

}  // namespace
