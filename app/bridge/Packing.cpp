#include "app/bridge/Packing.h"

#include <algorithm>

bool ParsePacking(const std::string& text, TPacking& packing, std::string& problem)
{
    if (text == "line") {
        packing = {TPacking::Mode::Line, 0};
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
    problem = "--packing " + text + ": expected line, or gap=MS with MS from 1 to 60000 milliseconds.";
    return false;
}

std::string PackingText(const TPacking& packing)
{
    switch (packing.mode) {
    case TPacking::Mode::Reads: return {};
    case TPacking::Mode::Line: return "line";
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
    if (held_.empty())
        return;
    emit(held_.data(), held_.size());
    held_.clear();
}
