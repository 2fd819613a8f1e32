// Where a stream monitor reads from next, and which deliveries it shows: every path without a
// broker.
#include <vantorel/core/stream_position.hpp>

#include <gtest/gtest.h>

namespace vantorel::core {
namespace {

using Kind = larkspire::common::StreamOffset::Kind;
using Verdict = StreamPosition::Verdict;
using Clock = StreamPosition::Clock;
using larkspire::common::StreamOffset;
using std::chrono::seconds;

const Clock::time_point T0 = Clock::from_time_t(1'741'944'600);

TEST(StreamPosition, StartsAtTheNextAlertAndResumesAfterTheLastOneTaken) {
    StreamPosition p(std::nullopt);
    EXPECT_EQ(p.resume_from(T0), (StreamOffset{Kind::Next, 0}));
    EXPECT_EQ(p.place(40), Verdict::Take);
    EXPECT_EQ(p.place(41), Verdict::Take);
    EXPECT_FALSE(p.before_start(T0 - seconds(3600))); // read from "next": nothing is early
    EXPECT_EQ(p.next_offset(), 42);
    // Lost, then read again: from the last one taken, which comes again as a repeat (as does
    // what the broker sends again from the start of its chunk), so that the read always gets
    // something at once from the same stream.
    EXPECT_EQ(p.resume_from(T0 + seconds(60)), (StreamOffset{Kind::Offset, 41}));
    EXPECT_TRUE(p.awaiting_first());
    EXPECT_EQ(p.place(38), Verdict::Repeat);
    EXPECT_FALSE(p.awaiting_first());
    EXPECT_EQ(p.place(41), Verdict::Repeat);
    EXPECT_EQ(p.place(42), Verdict::Take);
    EXPECT_EQ(p.place(45), Verdict::Take); // a gap (retention, or unreadable ones) is no repeat
    EXPECT_EQ(p.resume_from(T0), (StreamOffset{Kind::Offset, 45}));
    // Nothing comes: the stream was declared again with fewer messages, or holds none. Read
    // from its first message.
    EXPECT_TRUE(p.awaiting_first());
    p.restart();
    EXPECT_FALSE(p.awaiting_first());
    EXPECT_EQ(p.resume_from(T0), (StreamOffset{Kind::First, 0}));
    EXPECT_EQ(p.place(0), Verdict::Take);
}

// Resumed at 42, the first delivery at 3351: the stream's retention dropped 3,309 alerts
// before they could be read. Told once; a resume whose first delivery is at or before its
// offset, or later gaps in a read, tell nothing.
TEST(StreamPosition, CountsWhatTheStreamDroppedBeforeAResumedRead) {
    StreamPosition p(std::nullopt);
    (void)p.resume_from(T0);
    EXPECT_EQ(p.place(41), Verdict::Take);
    EXPECT_EQ(p.take_expired(), std::nullopt); // the first read starts at the next alert
    EXPECT_EQ(p.resume_from(T0), (StreamOffset{Kind::Offset, 41}));
    EXPECT_EQ(p.place(3351), Verdict::Take);
    EXPECT_EQ(p.take_expired(), 3309u);
    EXPECT_EQ(p.take_expired(), std::nullopt);
    EXPECT_EQ(p.place(3360), Verdict::Take); // within a read: unreadable ones, not retention
    EXPECT_EQ(p.take_expired(), std::nullopt);
    EXPECT_EQ(p.resume_from(T0), (StreamOffset{Kind::Offset, 3360}));
    EXPECT_EQ(p.place(3300), Verdict::Repeat); // the chunk's start
    EXPECT_EQ(p.place(3361), Verdict::Take);
    EXPECT_EQ(p.take_expired(), std::nullopt);
}

TEST(StreamPosition, AnOutageBeforeTheFirstAlertResumesFromTheFirstReadsTime) {
    StreamPosition p(std::nullopt);
    EXPECT_EQ(p.resume_from(T0), (StreamOffset{Kind::Next, 0}));
    EXPECT_EQ(p.resume_from(T0 + seconds(30)),
              (StreamOffset{Kind::Timestamp, Clock::to_time_t(T0)}));
    // The chunk that holds that time may start earlier: those alerts are shown (they come
    // late) rather than dropped by their publishers' clocks.
    EXPECT_EQ(p.place(7), Verdict::Take);
    EXPECT_FALSE(p.before_start(T0 - seconds(1)));
    EXPECT_EQ(p.place(8), Verdict::Take);
    EXPECT_FALSE(p.before_start(T0 - seconds(3600))); // a publisher's clock an hour behind
}

TEST(StreamPosition, ABackFillStartsAtItsTimeUntilAnAlertIsTaken) {
    StreamPosition p(T0 - seconds(1800));
    const StreamOffset at_since{Kind::Timestamp, Clock::to_time_t(T0 - seconds(1800))};
    EXPECT_EQ(p.resume_from(T0), at_since);
    // Lost before anything was taken: the same start again.
    EXPECT_EQ(p.resume_from(T0 + seconds(5)), at_since);
    EXPECT_EQ(p.place(0), Verdict::Take);
    EXPECT_TRUE(p.before_start(T0 - seconds(1900)));
    EXPECT_EQ(p.place(1), Verdict::Take);
    EXPECT_FALSE(p.before_start(T0 - seconds(1700)));
    EXPECT_EQ(p.resume_from(T0 + seconds(9)), (StreamOffset{Kind::Offset, 1}));
    EXPECT_EQ(p.place(2), Verdict::Take);
    EXPECT_FALSE(p.before_start(T0 - seconds(1900))); // resumed by offset: no time check
}

// The broker reads a start as unsigned seconds: one before 1970 (a back-fill of a century) would
// name a time far in the future and back-fill nothing. It is the stream's first message.
TEST(StreamPosition, ABackFillFromBefore1970StartsAtTheFirstMessage) {
    StreamPosition p(Clock::from_time_t(-86'400));
    EXPECT_EQ(p.resume_from(T0), (StreamOffset{Kind::First, 0}));
    EXPECT_EQ(p.place(0), Verdict::Take);
    EXPECT_FALSE(p.before_start(Clock::from_time_t(0)));
}

TEST(StreamPosition, ANewStreamIsReadFromItsFirstMessage) {
    StreamPosition p(std::nullopt);
    (void)p.resume_from(T0);
    EXPECT_EQ(p.place(500), Verdict::Take);
    p.restart();
    EXPECT_EQ(p.resume_from(T0), (StreamOffset{Kind::First, 0}));
    EXPECT_EQ(p.place(0), Verdict::Take); // offsets start again: 0 is no repeat of 500
    EXPECT_EQ(p.resume_from(T0), (StreamOffset{Kind::Offset, 0}));
}

TEST(StreamPosition, ADeliveryWithoutAnOffsetIsNotFromAStream) {
    StreamPosition p(std::nullopt);
    (void)p.resume_from(T0);
    EXPECT_EQ(p.place(std::nullopt), Verdict::Unnumbered);
    EXPECT_EQ(p.next_offset(), std::nullopt);
}

} // namespace
} // namespace vantorel::core
