#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "midi/backend.h"

namespace vantrel::cli {

// Records every message that passes a backend, one JSON object per line:
// {"t_us":1234,"dir":"out","port":"name","bytes":"F0 41 ..."}.
// Times count from the decorator's construction.
//
// Deliveries must not block, so a message only has its time taken and its
// bytes copied into a queue as it passes; a writer thread of the decorator
// writes the lines. Both directions share the one queue, and each message's
// time is taken as it is queued, so the file is in time order.
class TraceBackend final : public MidiBackend {
public:
    // A stream that falls this far behind loses further lines, and the trace
    // counts as failed, rather than hold the messages in memory without end.
    static constexpr std::size_t kMaxBacklog = 1 << 16;

    TraceBackend(MidiBackend& inner, std::ostream& out, Clock& clock);
    // Writes what is still queued, then stops the writer.
    ~TraceBackend() override;
    TraceBackend(const TraceBackend&) = delete;
    TraceBackend& operator=(const TraceBackend&) = delete;

    // Returns once every message that passed before the call is written and
    // the stream flushed. Waits for the stream, so never call it from a
    // delivery.
    void flush();
    // False once a line was lost: a write failed or the backlog overflowed.
    // Covers what is written so far; flush() first to cover every message.
    bool ok() const;
    // How many messages have passed, both ways.
    std::uint64_t messages() const { return messages_.load(); }

    std::string name() const override { return inner_.name(); }
    void refresh() override;
    std::vector<std::string> inputNames() const override { return inner_.inputNames(); }
    std::vector<std::string> outputNames() const override { return inner_.outputNames(); }
    bool openInput(unsigned number, InputHandler handler) override;
    void closeInput(unsigned number) override { inner_.closeInput(number); }
    bool openOutput(unsigned number) override;
    void closeOutput() override;
    bool send(std::span<const std::uint8_t> bytes) override;
    std::string lastError() const override { return inner_.lastError(); }
    std::chrono::microseconds roundTripLatency() const override {
        return inner_.roundTripLatency();
    }
    std::string outputIdentity(unsigned number) const override {
        return inner_.outputIdentity(number);
    }
    bool inputGone(unsigned number) const override { return inner_.inputGone(number); }
    bool outputGone() const override { return inner_.outputGone(); }
    std::string stoppedReason() const override { return inner_.stoppedReason(); }
    void setLossNotifier(std::function<void()> notify) override {
        inner_.setLossNotifier(std::move(notify));
    }
    // A reply the transport sends by itself is written after the request
    // that caused it, as it left.
    bool armReply(unsigned input, std::span<const ArmedCase> cases, ReplySent sent) override;
    std::optional<std::size_t> disarmReply() override { return inner_.disarmReply(); }

private:
    // A sent reply, held from its report until its request is written. The
    // delivery thread's alone.
    struct HeldReply {
        bool held = false;
        std::shared_ptr<const std::string> port;
        std::vector<std::uint8_t> bytes;
    };

    enum class Direction { In, Out };
    struct Entry {
        Clock::Duration at;
        Direction direction;
        // Shared with the input's handler, so that queuing copies no name.
        std::shared_ptr<const std::string> port;
        std::vector<std::uint8_t> bytes;
    };

    // On the thread the message passes on: never waits for the stream.
    void record(Direction direction, std::shared_ptr<const std::string> port,
                std::span<const std::uint8_t> bytes);
    void writeLoop();
    void writeLine(const Entry& entry);

    MidiBackend& inner_;
    std::ostream& out_;  // the writer's alone while it runs
    Clock& clock_;
    const Clock::TimePoint start_;

    // Names as of the last refresh, which is what device numbers refer to.
    std::vector<std::string> inputNames_;
    std::vector<std::string> outputNames_;
    std::shared_ptr<const std::string> outputName_;
    // By input number, the open inputs' held replies.
    std::map<unsigned, std::shared_ptr<HeldReply>> held_;

    std::mutex mutex_;
    std::condition_variable wake_;     // the writer: work, a flush or the end
    std::condition_variable flushed_;  // flush(): the writer caught up
    std::deque<Entry> queue_;
    std::uint64_t queued_ = 0;       // entries ever queued
    std::uint64_t written_ = 0;      // entries the writer has written
    std::uint64_t flushedUpTo_ = 0;  // entries written and flushed to the stream
    bool flushWanted_ = false;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};
    std::atomic<std::uint64_t> messages_{0};

    // Last, so that it starts after everything it uses exists.
    std::thread writer_;
};

}  // namespace vantrel::cli
