/*
 * Parses environment-style text in a single character-by-character state machine. The key and
 * value are built up and committed by finish at each line end in a value and once more at the
 * text's end. The kept offset marks where an unquoted value's text ends, so its trailing blanks
 * are cut while quoted or escaped blanks stay.
 */
#include "platform/host/EnvironmentFile.h"

#include <cstring>

namespace telvo::host {

namespace {

// '\r' ends a line too, so in CRLF text the '\n' after it lands in PreKey and is skipped.
bool isNewline(char c) { return c == '\n' || c == '\r'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
// What a backslash escapes inside double quotes; before anything else it stays.
bool escapedInDoubleQuotes(char c) { return c != '\0' && std::strchr("\"\\`$", c) != nullptr; }

// Only the key is trimmed, so "KEY =v" stores "KEY"; leading blanks never enter the key because
// PreKey skips them.
std::string trimmedRight(std::string s) {
    while (!s.empty() && (isBlank(s.back()) || isNewline(s.back()))) s.pop_back();
    return s;
}

}  // namespace

std::map<std::string, std::string> parseEnvironmentFile(const std::string& text) {
    enum class State { PreKey, Key, PreValue, Value, ValueEscape, SingleQuote, DoubleQuote, DoubleQuoteEscape, Comment, CommentEscape };
    std::map<std::string, std::string> out;
    State state = State::PreKey;
    std::string key, value;
    // Where the value's text ends before blanks that an unquoted value does not keep.
    size_t kept = 0;
    // The value is cut at kept, a key that is empty after trimming is dropped, and a repeated key
    // takes the later value.
    auto finish = [&] {
        std::string k = trimmedRight(key);
        value.resize(kept);
        if (!k.empty()) out[k] = value;
        key.clear();
        value.clear();
        kept = 0;
        state = State::PreKey;
    };
    for (char c : text) {
        switch (state) {
            case State::PreKey:
                // Comments are recognised only here, at a line's start; "#" inside a value is
                // text.
                if (c == '#' || c == ';')
                    state = State::Comment;
                else if (!isBlank(c) && !isNewline(c)) {
                    key.assign(1, c);
                    state = State::Key;
                }
                break;
            case State::Key:
                if (isNewline(c)) {  // a line without "=": nothing
                    key.clear();
                    state = State::PreKey;
                } else if (c == '=')
                    state = State::PreValue;
                else
                    key.push_back(c);
                break;
            // A closing quote returns here, so pieces join: A='x'"y"z gives "xyz". Blanks between
            // pieces are skipped, so A='x' y gives "xy".
            case State::PreValue:
                if (isNewline(c))
                    finish();
                else if (c == '\'')
                    state = State::SingleQuote;
                else if (c == '"')
                    state = State::DoubleQuote;
                else if (c == '\\')
                    state = State::ValueEscape;
                else if (!isBlank(c)) {
                    value.push_back(c);
                    kept = value.size();
                    state = State::Value;
                }
                break;
            case State::Value:
                if (isNewline(c))
                    finish();
                else if (c == '\\') {
                    kept = value.size();  // blanks before a backslash stay
                    state = State::ValueEscape;
                } else {
                    value.push_back(c);
                    // For "A=b c  " then a newline, value is "b c  " while kept is 3, so "b c" is
                    // stored.
                    if (!isBlank(c)) kept = value.size();
                }
                break;
            case State::ValueEscape:
                if (!isNewline(c)) {  // a backslash before a line's end continues the value
                    value.push_back(c);
                    kept = value.size();
                }
                state = State::Value;
                break;
            case State::SingleQuote:
                if (c == '\'')
                    state = State::PreValue;
                else {
                    // Quoted characters, blanks and line ends included, are always kept.
                    value.push_back(c);
                    kept = value.size();
                }
                break;
            case State::DoubleQuote:
                if (c == '"')
                    state = State::PreValue;
                else if (c == '\\')
                    state = State::DoubleQuoteEscape;
                else {
                    value.push_back(c);
                    kept = value.size();
                }
                break;
            case State::DoubleQuoteEscape:
                // "a\"b" gives a"b. "\n" written as backslash and n stays as those two characters.
                // A backslash before a line end is dropped and the line joins the next.
                if (escapedInDoubleQuotes(c))
                    value.push_back(c);
                else if (!isNewline(c)) {
                    value.push_back('\\');
                    value.push_back(c);
                }
                kept = value.size();
                state = State::DoubleQuote;
                break;
            case State::Comment:
                // A backslash in a comment also swallows a following line end, so the next line is
                // part of the comment.
                if (c == '\\')
                    state = State::CommentEscape;
                else if (isNewline(c))
                    state = State::PreKey;
                break;
            case State::CommentEscape:
                state = State::Comment;
                break;
        }
    }
    // The file's end closes an open value: a quote left open keeps what it holds so far, lines
    // and blanks included, and a backslash with nothing after it is dropped.
    switch (state) {
        // Only states holding a value are committed; a key with no "=" (Key) or a comment is
        // dropped.
        case State::PreValue:
        case State::Value:
        case State::ValueEscape:
        case State::SingleQuote:
        case State::DoubleQuote:
        case State::DoubleQuoteEscape:
            finish();
            break;
        default:
            break;
    }
    return out;
}

}  // namespace telvo::host
