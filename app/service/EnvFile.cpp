/*
 * Reads environment files in systemd's syntax and writes values that read back the same. Reader
 * runs a state machine over the characters, collecting key_ and value_ until Push files the pair
 * in found_. A value holding a list has a second layer of quoting, which SplitWords takes off and
 * JoinedWords puts on; AssignmentLine adds the escapes that Reader's double-quote states remove.
 * To store a list, join the words first, then make the assignment line from the result.
 */
#include "app/service/EnvFile.h"

namespace {

bool Newline(char c) { return c == '\n' || c == '\r'; }
bool Blank(char c) { return c == ' ' || c == '\t' || Newline(c); }

bool ValidName(const std::string& name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// Well-formed UTF-8: no stray or missing continuation byte, no overlong form, no surrogate,
// nothing beyond U+10FFFF.
bool Utf8(const std::string& text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(at);
        int more = 0;
        unsigned min = 0, code = 0;
        if (lead < 0x80) {
            ++at;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            more = 1, min = 0x80, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2, min = 0x800, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, code = lead & 0x07;
        } else {
            return false;
        }
        // at + more is the last continuation byte: a sequence cut off by the end fails here,
        // before byte() would read past the text.
        if (at + std::size_t(more) >= text.size())
            return false;
        for (int i = 1; i <= more; ++i) {
            if ((byte(at + std::size_t(i)) & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (byte(at + std::size_t(i)) & 0x3F);
        }
        // E2 82 AC builds up 2, 0x82, 0x20AC and passes; C0 AF gives 0x2F, below the 0x80 that two
        // bytes must reach, and fails.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        at += std::size_t(more) + 1;
    }
    return true;
}

// The states of systemd's reader, named as there.
enum class State { PreKey, Key, PreValue, Value, ValueEscape, Single, Double, DoubleEscape, Comment, CommentEscape };

class Reader {
public:
    std::map<std::string, std::string> Read(std::string_view text)
    {
        for (const char c : text)
            Take(c);
        // A last line without a newline still counts, as does a value whose quote is never closed.
        // Text that ends before '=' is dropped.
        switch (state_) {
        case State::Value: ChompValue(); [[fallthrough]];
        case State::PreValue:
        case State::ValueEscape:
        case State::Single:
        case State::Double:
        case State::DoubleEscape: Push(); break;
        default: break;
        }
        return found_;
    }

private:
    void Take(char c)
    {
        switch (state_) {
        case State::PreKey:
            if (c == '#' || c == ';') {
                state_ = State::Comment;
            } else if (!Blank(c)) {
                state_ = State::Key;
                key_.assign(1, c);
                keyBlank_ = std::string::npos;
            }
            break;
        case State::Key:
            if (Newline(c)) {
                state_ = State::PreKey;  // no '=': not an assignment
            } else if (c == '=') {
                state_ = State::PreValue;
                value_.clear();
                valueBlank_ = std::string::npos;
            } else {
                if (!Blank(c))
                    keyBlank_ = std::string::npos;
                else if (keyBlank_ == std::string::npos)
                    keyBlank_ = key_.size();
                // Inner blanks stay in the key: "export A=1" gives "export A", which ValidName
                // refuses, while "A =1" is cut to A by Push.
                key_ += c;
            }
            break;
        // Entered again after each closing quote, so "a" "b" gives ab, the blank between skipped.
        // Once in Value a quote is a plain character, and '#' starts no comment in either state.
        case State::PreValue:
            if (Newline(c)) {
                Push();
                state_ = State::PreKey;
            } else if (c == '\'') {
                state_ = State::Single;
            } else if (c == '"') {
                state_ = State::Double;
            } else if (c == '\\') {
                state_ = State::ValueEscape;
            } else if (!Blank(c)) {
                state_ = State::Value;
                value_ += c;
            }
            break;
        case State::Value:
            if (Newline(c)) {
                ChompValue();
                Push();
                state_ = State::PreKey;
            } else if (c == '\\') {
                state_ = State::ValueEscape;
                // Blanks before a backslash are no longer trailing, and ValueEscape does not mark
                // the character it adds, so an escaped blank at the end survives ChompValue.
                valueBlank_ = std::string::npos;
            } else {
                if (!Blank(c))
                    valueBlank_ = std::string::npos;
                else if (valueBlank_ == std::string::npos)
                    valueBlank_ = value_.size();
                value_ += c;
            }
            break;
        case State::ValueEscape:
            state_ = State::Value;
            // Backslash and newline both vanish: the value goes on in the next line.
            if (!Newline(c))
                value_ += c;
            break;
        case State::Single:
            if (c == '\'')
                state_ = State::PreValue;
            else
                value_ += c;
            break;
        case State::Double:
            if (c == '"')
                state_ = State::PreValue;
            else if (c == '\\')
                state_ = State::DoubleEscape;
            else
                value_ += c;
            break;
        case State::DoubleEscape:
            state_ = State::Double;
            if (c == '"' || c == '\\' || c == '`' || c == '$')
                value_ += c;
            else if (c != '\n')
                value_.append(1, '\\').append(1, c);  // kept, as a shell keeps it
            break;
        case State::Comment:
            if (c == '\\')
                state_ = State::CommentEscape;
            else if (Newline(c))
                state_ = State::PreKey;
            break;
        // The escaped character may be a newline: a comment line ending in a backslash swallows
        // the next line too.
        case State::CommentEscape: state_ = State::Comment; break;
        }
    }

    void ChompValue()
    {
        if (valueBlank_ != std::string::npos)
            value_.resize(valueBlank_);
    }

    // A later assignment replaces an earlier one of the same name. A bad name or malformed UTF-8
    // drops this pair without a word, and reading goes on.
    void Push()
    {
        if (keyBlank_ != std::string::npos)
            key_.resize(keyBlank_);
        if (ValidName(key_) && Utf8(value_))
            found_[key_] = value_;
        key_.clear();
        value_.clear();
        keyBlank_ = valueBlank_ = std::string::npos;
    }

    State state_ = State::PreKey;
    std::string key_, value_;
    std::size_t keyBlank_ = std::string::npos;    // where the key's trailing blanks begin
    std::size_t valueBlank_ = std::string::npos;  // where an unquoted value's trailing blanks begin
    std::map<std::string, std::string> found_;
};

}  // namespace

std::map<std::string, std::string> ParseEnvironmentFile(std::string_view text) { return Reader().Read(text); }

// Quotes may open in mid-word: a'b c'd is the one word ab cd. A backslash escapes the next
// character inside quotes of both kinds too. An unclosed quote runs to the end, and a backslash
// with nothing after it is dropped.
std::vector<std::string> SplitWords(std::string_view value)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    while (true) {
        while (at < value.size() && Blank(value[at]))
            ++at;
        if (at == value.size())
            return words;
        // A word starts at anything but a blank, even one that unquotes to nothing.
        std::string word;
        char quote = 0;
        for (; at < value.size(); ++at) {
            const char c = value[at];
            if (c == '\\') {
                if (++at == value.size())
                    break;
                word += value[at];
            } else if (quote) {
                if (c == quote)
                    quote = 0;
                else
                    word += c;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (Blank(c)) {
                break;
            } else {
                word += c;
            }
        }
        words.push_back(std::move(word));
    }
}

std::string JoinedWords(const std::vector<std::string>& words)
{
    const auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("_./:,=@%+-").find(c) != std::string_view::npos;
    };
    std::string value;
    for (const std::string& word : words) {
        if (!value.empty())
            value += ' ';
        bool quote = word.empty();
        for (const char c : word)
            quote = quote || !plain(c);
        if (!quote) {
            value += word;
            continue;
        }
        value += '\'';
        for (const char c : word) {
            if (c == '\'' || c == '\\')
                value += '\\';
            value += c;
        }
        value += '\'';
    }
    return value;
}

// Escapes the same four characters that DoubleEscape restores; a newline goes in as it is, since
// Double keeps it. The name is not checked here, but Reader drops an assignment whose name
// ValidName refuses.
std::string AssignmentLine(const std::string& name, std::string_view value)
{
    std::string line = name + "=\"";
    for (const char c : value) {
        if (c == '"' || c == '\\' || c == '`' || c == '$')
            line += '\\';
        line += c;
    }
    return line + '"';
}

// bridge.xml gives bridge.env, and bridge.conf gives bridge.conf.env. The ending is matched in
// lower case only, and a path that is just .xml keeps it.
std::string EnvironmentFileOf(const std::string& path)
{
    const std::string xml = ".xml";
    if (path.size() > xml.size() && path.compare(path.size() - xml.size(), xml.size(), xml) == 0)
        return path.substr(0, path.size() - xml.size()) + ".env";
    return path + ".env";
}
