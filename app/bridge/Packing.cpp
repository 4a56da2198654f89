#include "app/bridge/Packing.h"

#include <algorithm>

#include "framework/AsciiText.h"

bool ParsePacking(const std::string& text, TPacking& packing, std::string& problem)
{
    if (text == "line" || text == "nmea") {
        packing = {text == "line" ? TPacking::Mode::Line : TPacking::Mode::Nmea, 0};
        return true;
    }
    const std::string prefix = "gap=";
    if (text.rfind(prefix, 0) == 0) {
        const std::string ms = text.substr(prefix.size());
        if (!ms.empty() && ms.size() <= 5 && ms.find_first_not_of("0123456789") == std::string::npos) {
            const int value = std::stoi(ms);
            if (value >= 1 && value <= 60000) {
                packing = {TPacking::Mode::Gap, value};
                return true;
            }
        }
    }
    problem = "--packing " + text + ": expected line, nmea, or gap=MS with MS from 1 to 60000 milliseconds.";
    return false;
}

std::string PackingText(const TPacking& packing)
{
    switch (packing.mode) {
    case TPacking::Mode::Reads: return {};
    case TPacking::Mode::Line: return "line";
    case TPacking::Mode::Nmea: return "nmea";
    case TPacking::Mode::Gap: return "gap=" + std::to_string(packing.gapMs);
    }
    return {};
}

TPacker::TPacker(TPacking packing, std::size_t datagramLimit) : packing_(packing), limit_(datagramLimit)
{
    held_.reserve(limit_);
}

void TPacker::Take(const unsigned char* bytes, std::size_t size, const Emit& emit)
{
    if (packing_.mode == TPacking::Mode::Nmea) {
        TakeSentences(bytes, size, emit);
        return;
    }
    const unsigned char* end = bytes + size;
    while (bytes < end) {
        if (packing_.mode == TPacking::Mode::Reads) {
            // No packing: as the reads end, cut at the limit.
            const std::size_t n = std::min<std::size_t>(limit_, std::size_t(end - bytes));
            emit(bytes, n);
            bytes += n;
            continue;
        }
        const std::size_t room = limit_ - held_.size();
        const unsigned char* stop = bytes + std::min<std::size_t>(room, std::size_t(end - bytes));
        const unsigned char* newline =
            packing_.mode == TPacking::Mode::Line ? std::find(bytes, stop, '\n') : stop;
        const bool lineEnds = newline != stop;
        const unsigned char* upTo = lineEnds ? newline + 1 : stop;
        // Nothing held: a whole datagram goes straight from what was read.
        if (held_.empty() && (lineEnds || std::size_t(upTo - bytes) == limit_)) {
            emit(bytes, std::size_t(upTo - bytes));
            bytes = upTo;
            continue;
        }
        held_.insert(held_.end(), bytes, upTo);
        bytes = upTo;
        if (lineEnds || held_.size() == limit_)
            Flush(emit);
    }
}

void TPacker::Flush(const Emit& emit)
{
    // What follows the flush starts afresh: a sentence cut by a stop is not counted.
    inSentence_ = false;
    if (held_.empty())
        return;
    emit(held_.data(), held_.size());
    held_.clear();
}

void TPacker::Clear()
{
    held_.clear();
    inSentence_ = false;
}

namespace {
bool IsSentenceStart(unsigned char c) { return c == '$' || c == '!'; }
}  // namespace

void TPacker::Checksum::Add(unsigned char c)
{
    if (!star) {
        if (c == '*')
            star = true;
        else
            sum ^= c;
        return;
    }
    if (c == '\r' && !cr) {
        cr = true;
        return;
    }
    // Anything after the CR, or a third digit, spoils it.
    if (cr || digits >= 2) {
        digits = 3;
        return;
    }
    given[digits++] = c;
}

bool TPacker::Checksum::Valid() const
{
    if (!star || digits != 2)
        return false;
    const int high = HexDigitValue(static_cast<char>(given[0])), low = HexDigitValue(static_cast<char>(given[1]));
    return high >= 0 && low >= 0 && (high << 4 | low) == sum;
}

void TPacker::Send(const unsigned char* from, const unsigned char* to, const Emit& emit)
{
    if (held_.empty()) {
        if (to != from)
            emit(from, std::size_t(to - from));
        return;
    }
    held_.insert(held_.end(), from, to);
    emit(held_.data(), held_.size());
    held_.clear();
}

void TPacker::TakeSentences(const unsigned char* bytes, std::size_t size, const Emit& emit)
{
    const unsigned char* const end = bytes + size;
    const unsigned char* from = bytes;  // where this read's part of the datagram under way begins
    for (const unsigned char* p = bytes; p < end; ++p) {
        const unsigned char c = *p;
        if (IsSentenceStart(c)) {
            // What came before ends: bytes between sentences, or a sentence that never saw its line end.
            if (inSentence_)
                ++badChecksums_;
            Send(from, p, emit);
            from = p;
            inSentence_ = true;
            checksum_ = {};
        } else if (inSentence_ && c == '\n') {
            if (!checksum_.Valid())
                ++badChecksums_;
            Send(from, p + 1, emit);
            from = p + 1;
            inSentence_ = false;
            continue;
        } else if (inSentence_) {
            checksum_.Add(c);
        }
        // Over-long, as a line is: cut at the limit, the sentence goes on in the next datagram.
        if (held_.size() + std::size_t(p + 1 - from) == limit_) {
            Send(from, p + 1, emit);
            from = p + 1;
        }
    }
    held_.insert(held_.end(), from, end);
}
