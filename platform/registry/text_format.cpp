// Parser and printer of the registry file. The parser is strict and bounded:
// every name and every value's data is checked against the same limits the
// tree enforces, so whatever the printer writes parses, and whatever parses
// prints back to the same registry.
#include "platform/registry/text_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>

namespace registry {

namespace {

// Turns registry file text into a Registry and a Registry back into text. parseText runs a Parser
// once over the text, line by line: the header, then section lines that choose the current key,
// then values stored under it. Its methods share one cursor, pos_ within line_, and a syntax error
// throws Failure, which run() turns into Corrupt with the line number. printText visits the tree
// and writes the forms the parser reads, falling back to hex bytes when data does not fit its
// type's own form. A change to quoting, type names or data forms must be made on both sides.
struct TypeName {
    ValueType type;
    std::string_view name;
};
// Searched in both directions: type() looks up the word, printType() the type. A type not listed
// still survives a round trip, written as a number with hex data.
constexpr TypeName kTypeNames[] = {
    {ValueType::None, "none"},     {ValueType::String, "string"}, {ValueType::ExpandString, "expand_string"},
    {ValueType::Binary, "binary"}, {ValueType::Dword, "dword"},   {ValueType::MultiString, "multi_string"},
    {ValueType::Qword, "qword"},
};

// The -1 must be tested before the result is shifted into a number, as the callers here do.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The parameter is unsigned because bytes from 0x80 up can be negative as plain char and would
// then compare below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Makes the key of sections_, so that two spellings of one path collide: the root is written the
// one way rootName() gives, and A to Z become lower case. HKLM\Foo and HKEY_LOCAL_MACHINE\FOO fold
// alike; bytes outside ASCII stay as they are.
std::string foldPath(Root root, const KeyPath& path) {
    std::string folded(rootName(root));
    for (std::string_view name : path.names) {
        folded += '\\';
        for (char c : name) folded += (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
    }
    return folded;
}

// Length of the well-formed UTF-8 sequence at `i`, or 0.
size_t utf8Length(const std::vector<uint8_t>& s, size_t i) {
    // False past the end of the data, so a sequence cut short there yields length 0 instead of a
    // read out of bounds.
    auto continuation = [&](size_t at, uint8_t low = 0x80, uint8_t high = 0xbf) {
        return at < s.size() && s[at] >= low && s[at] <= high;
    };
    uint8_t b = s[i];
    // Lead bytes 0xc0 and 0xc1 are left out because they could only encode ASCII in two bytes,
    // which UTF-8 forbids.
    if (b >= 0xc2 && b <= 0xdf) return continuation(i + 1) ? 2 : 0;
    if (b >= 0xe0 && b <= 0xef) {
        // After 0xe0 a second byte below 0xa0 would be an overlong form; after 0xed one above 0x9f
        // would be a surrogate.
        uint8_t low = b == 0xe0 ? 0xa0 : 0x80;
        uint8_t high = b == 0xed ? 0x9f : 0xbf;
        return continuation(i + 1, low, high) && continuation(i + 2) ? 3 : 0;
    }
    if (b >= 0xf0 && b <= 0xf4) {
        // After 0xf0 a second byte below 0x90 would be overlong; after 0xf4 one above 0x8f would
        // pass U+10FFFF.
        uint8_t low = b == 0xf0 ? 0x90 : 0x80;
        uint8_t high = b == 0xf4 ? 0x8f : 0xbf;
        return continuation(i + 1, low, high) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
    }
    return 0;
}

// Writes bytes so that quoted() gives back exactly the same ones, even when they are not valid
// text. The bytes 41 ff 0a come out as "A\xff\n".
void printQuoted(std::string& out, const std::vector<uint8_t>& bytes) {
    out += '"';
    for (size_t i = 0; i < bytes.size();) {
        uint8_t b = bytes[i];
        if (b >= 0x80) {
            if (size_t length = utf8Length(bytes, i)) {
                out.append(reinterpret_cast<const char*>(&bytes[i]), length);
                i += length;
                continue;
            }
        }
        // Advanced before the switch, because its cases continue the loop and the loop header has
        // no increment.
        ++i;
        switch (b) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        // A byte of 0x80 or more that gets here did not start a well-formed sequence, so it is
        // escaped alone and the scan resumes at the next byte.
        if (isControl(b) || b >= 0x80) {
            // Room for the backslash, the x, two digits and the terminating NUL.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", b);
            out += escape;
        } else {
            out += char(b);
        }
    }
    out += '"';
}

void printName(std::string& out, const std::string& name) {
    if (name.empty()) {
        out += '@';
        return;
    }
    printQuoted(out, std::vector<uint8_t>(name.begin(), name.end()));
}

// Up to 40 bytes of `text` for a message, so a huge bad token cannot make a
// huge message.
std::string excerpt(std::string_view text) {
    return text.size() <= 40 ? std::string(text) : std::string(text.substr(0, 40)) + "...";
}

// Thrown inside the parser only, to leave from any depth with the message.
struct Failure {
    std::string message;
};

// Good for one run: the registry is moved out at the end and the line count is not reset. The text
// must outlive the parser, which keeps views into it.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // `out` is assigned only after the whole text has parsed, so a syntax error leaves it
    // untouched. Only Failure is caught; running out of memory passes through to the caller, and
    // Store handles it.
    Status run(Registry& out, ParseError* error) {
        try {
            parseAll();
        } catch (const Failure& failure) {
            if (error) *error = {lineNumber_, failure.message};
            return Status::Corrupt;
        }
        out = std::move(registry_);
        return Status::Ok;
    }

private:
    // Being noreturn lets type() and data() end in a call to this without returning a value.
    [[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

    void parseAll() {
        if (text_.size() > kMaxFileBytes) fail("file larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
        size_t start = 0;
        // Empty text skips the loop, header check included, and gives an empty registry.
        while (start < text_.size()) {
            ++lineNumber_;
            size_t end = text_.find('\n', start);
            // Without this a truncated last line could parse as something else: 0x00000010 cut by
            // one digit would read as 1 instead of 16.
            if (end == std::string_view::npos) fail("last line has no line end (file cut short?)");
            line_ = text_.substr(start, end - start);
            pos_ = 0;
            parseLine();
            start = end + 1;
        }
    }

    void parseLine() {
        // Runs ahead of everything else, so comments and the header are checked too. The later
        // steps rely on it: spaces are the only separators they know, and quoted() does not look
        // for raw control bytes.
        for (size_t i = 0; i < line_.size(); ++i) {
            auto c = static_cast<unsigned char>(line_[i]);
            if (!isControl(c)) continue;
            if (c == '\r' && i + 1 == line_.size()) fail("line ends with a carriage return; lines end with \\n only");
            char message[80];
            std::snprintf(message, sizeof message, "control byte 0x%02x; inside quotes write it as \\x%02x",
                          unsigned(c), unsigned(c));
            fail(message);
        }
        // The header has to be the very first line; not even a blank line or a comment may come
        // before it.
        if (lineNumber_ == 1) return parseHeader();
        // Also catches the empty line, which makes reading line_[0] below valid.
        if (line_.find_first_not_of(' ') == std::string_view::npos) return;
        // # and [ count only in the first column. A value may be indented, but an indented comment
        // is taken for a value and refused.
        if (line_[0] == '#') return;
        if (line_[0] == '[') return parseSection();
        parseValue();
    }

    void parseHeader() {
        if (line_ == kFileHeader) return;
        constexpr std::string_view prefix = "velmo-registry ";
        // The min keeps substr from throwing on a line shorter than the prefix. The prefix
        // followed by 27 is reported as an unsupported version, any other text as not a registry
        // file.
        std::string_view version = line_.substr(std::min(prefix.size(), line_.size()));
        if (line_.substr(0, prefix.size()) == prefix && !version.empty() && version.size() <= 20 &&
            version.find_first_not_of("0123456789") == std::string_view::npos)
            fail("unsupported format version '" + excerpt(version) + "' (this program reads version 1)");
        fail("not a registry file: the first line must be '" + std::string(kFileHeader) + "'");
    }

    void parseSection() {
        if (line_.size() < 2 || line_.back() != ']') fail("a section line is [key path], with nothing after the ]");
        // Only the first and last bytes are taken off, so a ] inside the path stays part of it.
        std::string_view text = line_.substr(1, line_.size() - 2);
        KeyPath path;
        std::string why;
        if (splitKeyPath(text, path, &why) != Status::Ok) fail("bad key path: " + why);
        // On a duplicate, emplace keeps the old entry, which supplies the first line's number.
        // Only sections actually written are recorded, so [HKLM\A] may come after [HKLM\A\B].
        auto [seen, fresh] = sections_.emplace(foldPath(path.root, path), lineNumber_);
        if (!fresh)
            fail("key [" + excerpt(text) + "] appears twice (first on line " + std::to_string(seen->second) + ")");
        (void)registry_.createKey(text);  // the path was checked above
        // A view into the whole text, not a copy, so it stays valid when line_ moves on to the
        // values.
        key_ = text;
        haveKey_ = true;
    }

    void parseValue() {
        if (!haveKey_) fail("value before the first [key] line");
        skipSpaces();
        std::string name;
        if (peek() == '@') {
            ++pos_;
        } else if (peek() == '"') {
            name = quoted(kMaxValueNameBytes, "value name");
            // Keeps a single spelling for the default value, the one printName() writes.
            if (name.empty()) fail("the default value is written @, not \"\"");
            std::string why;
            if (checkValueName(name, &why) != Status::Ok) fail(why);
        } else {
            fail("expected a value: @ or a quoted name, then = type data");
        }
        skipSpaces();
        if (peek() != '=') fail("expected = after the value name");
        ++pos_;
        skipSpaces();
        Value value;
        value.type = type();  // stops at a space or the end of the line
        skipSpaces();
        if (!atEnd())
            value.data = data(value.type);
        else if (value.type != ValueType::None)
            fail("missing data (only a none value may have none)");
        skipSpaces();
        if (!atEnd()) fail("unexpected text after the value's data");
        Value existing;
        // The tree's own lookup decides what a duplicate is, so two spellings it treats as one
        // name are refused rather than the later one overwriting the earlier.
        if (registry_.queryValue(key_, name, existing) == Status::Ok) {
            std::string printed;
            printName(printed, name);
            fail("value " + excerpt(printed) + " appears twice in this key");
        }
        (void)registry_.setValue(key_, name, std::move(value));  // name, key and size checked above
    }

    ValueType type() {
        size_t start = pos_;
        while (!atEnd() && peek() != ' ') ++pos_;
        std::string_view word = line_.substr(start, pos_ - start);
        for (const TypeName& known : kTypeNames)
            if (word == known.name) return known.type;
        // Allows one to eight digits, which is what fits in 32 bits: 0x63 becomes 6 * 16 + 3 = 99.
        // A longer word is reported as an unknown type.
        if (word.size() > 2 && word.size() <= 10 && word.substr(0, 2) == "0x") {
            uint32_t number = 0;
            for (char c : word.substr(2)) {
                int digit = hexDigit(c);
                if (digit < 0) fail("bad type number '" + excerpt(word) + "'");
                number = number << 4 | uint32_t(digit);
            }
            return ValueType(number);
        }
        if (word.empty()) fail("missing value type");
        fail("unknown value type '" + excerpt(word) + "' (a type number is written 0xHHHHHHHH)");
    }

    std::vector<uint8_t> data(ValueType type) {
        // Tried before the type is looked at, so each type accepts hex. The word must end there:
        // "hexa" does not match.
        if (line_.substr(pos_, 3) == "hex" && (pos_ + 3 == line_.size() || line_[pos_ + 3] == ' ')) {
            pos_ += 3;
            return hexBytes();
        }
        switch (type) {
            case ValueType::String:
            case ValueType::ExpandString:
                if (peek() != '"') fail("a string value's data is a quoted text or hex bytes");
                // The decoded bytes are the data as they stand, with no terminator added; a NUL
                // that belongs to the value is written \x00.
                return bytesOf(quoted(kMaxValueDataBytes, "value data"));
            case ValueType::MultiString: return multiString();
            case ValueType::Dword: return number(8);
            case ValueType::Qword: return number(16);
            default: fail("this type's data is written as hex bytes: hex 01 02 ...");
        }
    }

    // Starts just after the word hex. Nothing more on the line means empty data, which is how an
    // empty binary value is written.
    std::vector<uint8_t> hexBytes() {
        std::vector<uint8_t> bytes;
        while (!atEnd()) {
            requireSpace("a hex byte");
            skipSpaces();
            if (atEnd()) break;
            if (pos_ + 2 > line_.size() || hexDigit(line_[pos_]) < 0 || hexDigit(line_[pos_ + 1]) < 0 ||
                (pos_ + 2 < line_.size() && line_[pos_ + 2] != ' '))
                fail("bad hex byte; bytes are two hex digits each, separated by spaces");
            // Tested before the byte is added, so data of exactly the limit is accepted.
            if (bytes.size() == kMaxValueDataBytes)
                fail("value data longer than " + std::to_string(kMaxValueDataBytes) + " bytes");
            bytes.push_back(uint8_t(hexDigit(line_[pos_]) << 4 | hexDigit(line_[pos_ + 1])));
            pos_ += 2;
        }
        return bytes;
    }

    // Ends each item with a NUL and the list with one more: "ab" "c" becomes 61 62 00 63 00 00.
    std::vector<uint8_t> multiString() {
        if (peek() != '"') fail("a multi_string value's data is quoted items or hex bytes");
        std::vector<uint8_t> bytes;
        while (peek() == '"') {
            std::string item = quoted(kMaxValueDataBytes, "item");
            if (item.empty()) fail("empty multi_string item (an empty item ends the list; write the data as hex)");
            if (item.find('\0') != std::string::npos) fail("NUL inside a multi_string item (write the data as hex)");
            // The 2 stands for this item's NUL and the one that closes the list.
            if (bytes.size() + item.size() + 2 > kMaxValueDataBytes)
                fail("value data longer than " + std::to_string(kMaxValueDataBytes) + " bytes");
            bytes.insert(bytes.end(), item.begin(), item.end());
            bytes.push_back(0);
            if (atEnd()) break;
            requireSpace("an item");
            skipSpaces();
        }
        bytes.push_back(0);
        return bytes;
    }

    std::vector<uint8_t> number(size_t maxDigits) {
        if (line_.substr(pos_, 2) != "0x") fail("a number is written 0x and hex digits");
        pos_ += 2;
        size_t start = pos_;
        uint64_t number = 0;
        while (!atEnd() && peek() != ' ') {
            int digit = hexDigit(peek());
            if (digit < 0) fail("bad hex digit in number");
            // Too many digits only push high bits out of the unsigned number; the digit count
            // below then rejects it.
            number = number << 4 | uint64_t(digit);
            ++pos_;
        }
        size_t digits = pos_ - start;
        if (digits == 0 || digits > maxDigits)
            fail("a number here has 1 to " + std::to_string(maxDigits) + " hex digits");
        // Fixed width with the low byte first, however few digits were written: a dword 0x12 gives
        // 12 00 00 00.
        std::vector<uint8_t> bytes(maxDigits / 2);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(number >> (8 * i));
        return bytes;
    }

    // Expects pos_ on the opening quote and leaves it just past the closing one.
    std::string quoted(size_t maxBytes, const char* what) {
        ++pos_;  // the opening quote
        std::string text;
        for (;;) {
            if (atEnd()) fail("quoted text not closed before the end of the line");
            char c = line_[pos_++];
            if (c == '"') break;
            if (c == '\\') {
                if (atEnd()) fail("quoted text not closed before the end of the line");
                char escape = line_[pos_++];
                switch (escape) {
                    case '\\': c = '\\'; break;
                    case '"': c = '"'; break;
                    case 'n': c = '\n'; break;
                    case 'r': c = '\r'; break;
                    case 't': c = '\t'; break;
                    case 'x': {
                        int high = pos_ < line_.size() ? hexDigit(line_[pos_]) : -1;
                        int low = pos_ + 1 < line_.size() ? hexDigit(line_[pos_ + 1]) : -1;
                        if (high < 0 || low < 0) fail("\\x takes exactly two hex digits");
                        c = char(high << 4 | low);
                        pos_ += 2;
                        break;
                    }
                    default: fail(std::string("unknown escape \\") + escape + " (use \\\\ \\\" \\n \\r \\t \\xHH)");
                }
            }
            // Counts decoded bytes, so \x41 counts as one, not four.
            if (text.size() == maxBytes)
                fail(std::string(what) + " longer than " + std::to_string(maxBytes) + " bytes");
            text += c;
        }
        return text;
    }

    static std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

    // The NUL returned at the end of the line cannot be confused with a real byte, since
    // parseLine() has refused control bytes.
    char peek() const { return pos_ < line_.size() ? line_[pos_] : '\0'; }
    bool atEnd() const { return pos_ >= line_.size(); }
    void skipSpaces() {
        while (!atEnd() && line_[pos_] == ' ') ++pos_;
    }
    void requireSpace(const char* after) {
        if (peek() != ' ') fail(std::string("expected a space after ") + after);
    }

    std::string_view text_;
    std::string_view line_;
    size_t pos_ = 0;
    // 1 for the first line, 0 until one has been reached.
    size_t lineNumber_ = 0;
    Registry registry_;
    std::map<std::string, size_t> sections_;  // folded path -> line it was written on
    std::string_view key_;
    bool haveKey_ = false;
};

// The items of a multi-string that prints back to exactly these bytes: each
// item non-empty, each ended by NUL, one more NUL at the end, at least one item.
std::optional<std::vector<std::vector<uint8_t>>> multiStringItems(const std::vector<uint8_t>& data) {
    // Three bytes is the least possible: an item of one byte, its NUL and the closing NUL.
    if (data.size() < 3 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0) return std::nullopt;
    std::vector<std::vector<uint8_t>> items(1);
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] != 0) {
            items.back().push_back(data[i]);
            continue;
        }
        // Two NULs in a row before the end mean an empty item, which the quoted form cannot
        // express, so the caller writes hex.
        if (items.back().empty()) return std::nullopt;
        // Opens a new item only if more than the closing NUL follows. In 61 00 62 00 00 the NUL at
        // 1 opens a second item and the one at 3 does not.
        if (i + 2 < data.size()) items.emplace_back();
    }
    return items;
}

// Each form brings its own leading space, so an empty none value adds nothing after its type. A
// case that returns has written the data; one that breaks falls through to the hex form below.
void printData(std::string& out, const Value& value) {
    const std::vector<uint8_t>& data = value.data;
    char number[24];
    switch (value.type) {
        case ValueType::None:
            if (data.empty()) return;
            break;
        case ValueType::String:
        case ValueType::ExpandString:
            out += ' ';
            printQuoted(out, data);
            return;
        case ValueType::MultiString:
            if (auto items = multiStringItems(data)) {
                for (const auto& item : *items) {
                    out += ' ';
                    printQuoted(out, item);
                }
                return;
            }
            break;
        case ValueType::Dword:
            if (auto dword = value.asDword()) {
                std::snprintf(number, sizeof number, " 0x%08x", unsigned(*dword));
                out += number;
                return;
            }
            break;
        case ValueType::Qword:
            if (auto qword = value.asQword()) {
                std::snprintf(number, sizeof number, " 0x%016llx", static_cast<unsigned long long>(*qword));
                out += number;
                return;
            }
            break;
        default: break;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    // With empty data this word stands alone, and hexBytes() reads it back as no bytes.
    out += " hex";
    for (uint8_t b : data) {
        out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
}

void printType(std::string& out, ValueType type) {
    for (const TypeName& known : kTypeNames) {
        if (known.type == type) {
            out += known.name;
            return;
        }
    }
    char number[12];
    std::snprintf(number, sizeof number, "0x%08x", unsigned(type));
    out += number;
}

}  // namespace

// The parser lives only for this call, so `text` need not outlive it.
Status parseText(std::string_view text, Registry& out, ParseError* error) { return Parser(text).run(out, error); }

std::string printText(const Registry& registry) {
    std::string out(kFileHeader);
    out += "\n# Rewritten whole by velmo programs on every change; comments are not kept.\n";
    registry.visit([&](std::string_view path, bool isRoot, const ValueMap& values) {
        // Root keys exist even in an empty registry, so one without values needs no section. Any
        // other key is written even when empty, or it would be gone after the next load.
        if (isRoot && values.empty()) return;
        out += "\n[";
        out += path;
        out += "]\n";
        for (const auto& [name, value] : values) {
            printName(out, name);
            out += " = ";
            printType(out, value.type);
            printData(out, value);
            out += '\n';
        }
    });
    return out;
}

}  // namespace registry
