/*
 * Wraps another MIDI backend so that every message in or out is also written as one JSON line,
 * while the inner backend does the real work. A passing message goes through record(), which
 * stamps it and copies it into a shared queue under mutex_. On the writer thread, writeLoop swaps
 * the queue out, writes the batch with the lock released, and reports its progress through
 * written_ and flushedUpTo_, which flush() waits on. The destructor sets stopping_, so the loop
 * drains what is left and returns. Replies that the inner transport sends by itself are held per
 * input and written just after the request that caused them.
 */
#include "cli/trace_backend.h"

#include <utility>

#include "cli/format.h"

namespace vantrel::cli {

namespace {

// An index past the names of the last refresh gives "#" and the number: input 5 with three names
// known becomes "#5".
std::string nameOf(const std::vector<std::string>& names, unsigned number) {
    return number < names.size() ? names[number] : "#" + std::to_string(number);
}

std::shared_ptr<const std::string> shared(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

TraceBackend::TraceBackend(MidiBackend& inner, std::ostream& out, Clock& clock)
    : inner_(inner),
      out_(out),
      clock_(clock),
      start_(clock.now()),
      outputName_(shared({})),
      writer_(&TraceBackend::writeLoop, this) {}

TraceBackend::~TraceBackend() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void TraceBackend::flush() {
    std::unique_lock lock(mutex_);
    // Only entries queued before this point are waited for. Because the queue is written in order,
    // once flushedUpTo_ reaches target every one of them is on the stream.
    const std::uint64_t target = queued_;
    flushWanted_ = true;
    wake_.notify_one();
    flushed_.wait(lock, [&] { return flushedUpTo_ >= target; });
}

bool TraceBackend::ok() const {
    return !failed_.load();
}

void TraceBackend::refresh() {
    inner_.refresh();
    inputNames_ = inner_.inputNames();
    outputNames_ = inner_.outputNames();
}

bool TraceBackend::openInput(unsigned number, InputHandler handler) {
    // Each input's name is captured by its own handler, so the input thread
    // never reads state that the caller's thread changes.
    auto held = std::make_shared<HeldReply>();
    // Opening the same number again replaces the map's entry, so replies armed from then on are
    // held for the newest handler.
    held_[number] = held;
    return inner_.openInput(
        number, [this, port = shared(nameOf(inputNames_, number)), held,
                 handler = std::move(handler)](unsigned n, std::span<const std::uint8_t> bytes) {
            // Queued before the handler runs: the handler may wake a sender, and
            // the answer to a message must not appear before it.
            record(Direction::In, port, bytes);
            // A reply that armReply's callback held is written right after its request, under the
            // port name captured when it was armed.
            if (held->held) {
                held->held = false;
                record(Direction::Out, held->port, held->bytes);
            }
            handler(n, bytes);
        });
}

bool TraceBackend::armReply(unsigned input, std::span<const ArmedCase> cases, ReplySent sent) {
    const auto it = held_.find(input);
    // An input that was not opened through this decorator has no held slot, so its replies are
    // passed on without being recorded.
    if (it == held_.end()) return inner_.armReply(input, cases, std::move(sent));
    return inner_.armReply(input, cases,
                           [held = it->second, port = outputName_, sent = std::move(sent)](
                               std::size_t which, std::span<const std::uint8_t> bytes) {
                               // Its request comes next, on the same thread.
                               held->held = true;
                               held->port = port;
                               held->bytes.assign(bytes.begin(), bytes.end());
                               if (sent) sent(which, bytes);
                           });
}

bool TraceBackend::openOutput(unsigned number) {
    const bool opened = inner_.openOutput(number);
    outputName_ = shared(opened ? nameOf(outputNames_, number) : std::string());
    return opened;
}

void TraceBackend::closeOutput() {
    inner_.closeOutput();
    outputName_ = shared({});
}

bool TraceBackend::send(std::span<const std::uint8_t> bytes) {
    record(Direction::Out, outputName_, bytes);
    return inner_.send(bytes);
}

void TraceBackend::record(Direction direction, std::shared_ptr<const std::string> port,
                          std::span<const std::uint8_t> bytes) {
    messages_.fetch_add(1);
    Entry entry{
        {}, direction, std::move(port), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    {
        std::lock_guard lock(mutex_);
        // At kMaxBacklog entries the message is dropped and the trace is marked failed. messages_
        // was already counted, so messages() can exceed the number of lines written.
        if (queue_.size() >= kMaxBacklog) {
            failed_ = true;
            return;
        }
        // Under the lock, so that when both directions pass at once the
        // queue's order is still the order of the times.
        entry.at = clock_.now() - start_;
        queue_.push_back(std::move(entry));
        ++queued_;
    }
    wake_.notify_one();
}

void TraceBackend::writeLoop() {
    std::deque<Entry> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || flushWanted_ || !queue_.empty(); });
        batch.swap(queue_);
        // stopping_ is read under the same lock as the swap, so the last round takes everything
        // that was queued before the destructor set it.
        const bool last = stopping_;
        const bool flush = flushWanted_ || last;
        flushWanted_ = false;
        lock.unlock();

        // Writing with the lock released lets record() keep queuing while the stream is slow.
        for (const Entry& entry : batch) writeLine(entry);
        const std::size_t count = batch.size();
        batch.clear();
        if (flush) {
            out_.flush();
            if (!out_) failed_ = true;
        }

        lock.lock();
        written_ += count;
        if (flush) {
            flushedUpTo_ = written_;
            flushed_.notify_all();
        }
        // Entries queued while the last batch was being written make the loop go round once more,
        // since the wait's predicate still holds through stopping_.
        if (last && queue_.empty()) return;
    }
}

// t_us is a count of microseconds since construction, because Clock::Duration is microseconds;
// port goes through jsonString so that quotes in a name stay valid JSON.
void TraceBackend::writeLine(const Entry& entry) {
    const std::string line = "{\"t_us\":" + std::to_string(entry.at.count()) + ",\"dir\":\"" +
                             (entry.direction == Direction::In ? "in" : "out") +
                             "\",\"port\":" + jsonString(*entry.port) + ",\"bytes\":\"" +
                             hexBytes(entry.bytes) + "\"}\n";
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    if (!out_) failed_ = true;
}

}  // namespace vantrel::cli
