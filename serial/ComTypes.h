#pragma once
// The serial port's enumerations and sets; member order is the stored ordinal.
#include <cstdint>

enum TBaudRate : std::uint8_t {
    brCustom, br110, br300, br600, br1200, br2400, br4800, br9600, br14400,
    br19200, br38400, br56000, br57600, br115200, br128000, br256000
};
// The members' names, in ordinal order: the settings file stores a baud rate by name.
inline constexpr const char* BaudRateNames[] = {
    "brCustom", "br110",   "br300",   "br600",   "br1200",  "br2400",   "br4800",   "br9600",
    "br14400",  "br19200", "br38400", "br56000", "br57600", "br115200", "br128000", "br256000",
};
static_assert(sizeof BaudRateNames / sizeof BaudRateNames[0] == br256000 + 1);
enum TDataBits : std::uint8_t { dbFive, dbSix, dbSeven, dbEight };
enum TStopBits : std::uint8_t { sbOneStopBit, sbOne5StopBits, sbTwoStopBits };
enum TParityBits : std::uint8_t { prNone, prOdd, prEven, prMark, prSpace };
enum TDTRFlowControl : std::uint8_t { dtrDisable, dtrEnable, dtrHandshake };
enum TRTSFlowControl : std::uint8_t { rtsDisable, rtsEnable, rtsHandshake, rtsToggle };
enum TFlowControl : std::uint8_t { fcHardware, fcSoftware, fcNone, fcCustom };
enum TComEvent : std::uint8_t {
    evRxChar, evTxEmpty, evRxFlag, evRing, evBreak, evCTS, evDSR, evError, evRLSD, evRx80Full
};
enum TComError : std::uint8_t { ceFrame, ceRxParity, ceOverrun, ceBreak, ceIO, ceMode, ceRxOver, ceTxFull };
enum TSyncMethod : std::uint8_t { smThreadSync, smWindowSync, smNone };

// A set of enumeration members held in a bit word, bit n for ordinal n.
template <class E, class Word>
class TSet {
public:
    constexpr TSet() = default;
    constexpr TSet(std::initializer_list<E> members)
    {
        for (E m : members)
            bits_ |= Bit(m);
    }
    static constexpr TSet FromBits(Word bits)
    {
        TSet s;
        s.bits_ = bits;
        return s;
    }
    constexpr bool Contains(E m) const { return bits_ & Bit(m); }
    constexpr void Include(E m) { bits_ |= Bit(m); }
    constexpr void Exclude(E m) { bits_ &= static_cast<Word>(~Bit(m)); }
    constexpr bool Empty() const { return bits_ == 0; }
    constexpr Word Bits() const { return bits_; }
    constexpr bool operator==(const TSet&) const = default;

private:
    static constexpr Word Bit(E m) { return static_cast<Word>(Word(1) << static_cast<unsigned>(m)); }
    Word bits_ = 0;
};

using TComEvents = TSet<TComEvent, std::uint16_t>;
using TComErrors = TSet<TComError, std::uint8_t>;

// All ten port events.
constexpr TComEvents AllComEvents{evRxChar, evTxEmpty, evRxFlag, evRing, evBreak,
                                  evCTS, evDSR, evError, evRLSD, evRx80Full};

// Bits of ModemLineStates: CTS, DSR, Ring, RLSD.
enum TComLineSignal : std::uint8_t { lsCTS = 1, lsDSR = 2, lsRing = 4, lsRLSD = 8 };
using TComSignals = std::uint8_t;
