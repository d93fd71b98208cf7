/*
 * Parses "Key=Value" blocks, picks the service and socket blocks of a label by their Id, and
 * prints them as one nested text. A missing block is carried as a null pointer, which the helpers
 * read as a unit with empty properties, so the printing code needs no special case. Values that
 * could break the line structure are dropped on the way. The LoadState listing uses the same block
 * parser.
 */
#include "Quillbank/UnitShowPrint.hpp"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "Quillbank/UserUnits.hpp"

namespace orvel::quillbank::UnitShowPrint {

namespace {

using Block = std::map<std::string, std::string, std::less<>>;

// Splits at line feeds and ends a block at each empty line. Several empty lines in a row add no
// empty block, and the last block needs no empty line after it. Only the first "=" separates, so
// "Environment=A=1" gives the key Environment and the value "A=1". Lines without "=" are skipped.
std::vector<Block> blocks(std::string_view output) {
    std::vector<Block> out;
    Block current;
    std::size_t start = 0;
    while (start <= output.size()) {
        const auto end = output.find('\n', start);
        const auto line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.empty()) {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from map has unspecified contents, so it is cleared before the next block
            // fills it.
            current.clear();
        } else if (const auto equals = line.find('='); equals != std::string_view::npos) {
            // The first occurrence of a key counts.
            current.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

const Block* blockOf(const std::vector<Block>& all, const std::string& id) {
    for (const auto& block : all) {
        const auto found = block.find("Id");
        if (found != block.end() && found->second == id) return &block;
    }
    return nullptr;
}

// The view points into the block's own string, so the parsed blocks must outlive it. A missing
// block, a missing key and an empty value all look the same to the caller.
std::string_view valueOf(const Block* block, std::string_view key) {
    if (!block) return {};
    const auto found = block->find(key);
    return found == block->end() ? std::string_view() : std::string_view(found->second);
}

bool started(const Block* block) {
    const auto state = valueOf(block, "ActiveState");
    return state == "active" || state == "activating" || state == "reloading" || state == "refreshing" ||
           state == "deactivating";
}

bool hasControlCharacter(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// "{ path=<path> ; argv[]=..." -> <path>.
std::optional<std::string> programOf(std::string_view execStart) {
    constexpr std::string_view head = "{ path=";
    constexpr std::string_view tail = " ; argv[]=";
    if (!execStart.starts_with(head)) return std::nullopt;
    const auto end = execStart.find(tail);
    if (end == std::string_view::npos) return std::nullopt;
    const auto path = execStart.substr(head.size(), end - head.size());
    if (path.empty() || path.front() != '/' || hasControlCharacter(path)) return std::nullopt;
    return std::string(path);
}

// Splits the Environment value into its words; a quoted word is decoded, a
// word that cannot be decoded comes back as nullopt.
std::vector<std::optional<std::string>> environmentWords(std::string_view text) {
    std::vector<std::optional<std::string>> words;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        if (text[i] != '"') {
            const auto end = text.find(' ', i);
            const auto word = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
            // A quote or backslash inside a word that did not open with a double quote makes the
            // word undecodable; it still takes its place in the list as nullopt.
            if (word.find_first_of("\"\\'") != std::string_view::npos) {
                words.emplace_back(std::nullopt);
            } else {
                words.emplace_back(std::string(word));
            }
            i = end == std::string_view::npos ? text.size() : end;
            continue;
        }
        std::string word;
        bool good = true;
        bool closed = false;
        ++i;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                closed = true;
                ++i;
                break;
            }
            if (c == '\\') {
                if (i + 1 < text.size() &&
                    (text[i + 1] == '\\' || text[i + 1] == '"' || text[i + 1] == '`' || text[i + 1] == '$')) {
                    word += text[i + 1];
                } else {
                    // Scanning goes on after a bad escape, so that the closing quote is still
                    // found and the words after it are read correctly.
                    good = false;
                }
                // After a backslash that ends the text, i lands one past the size. The loops
                // compare with "<", so they stop, and the word fails as unclosed.
                i += 2;
                continue;
            }
            word += c;
            ++i;
        }
        // A quoted word ends at its closing quote and a space or the end.
        if (!closed || (i < text.size() && text[i] != ' ')) good = false;
        while (i < text.size() && text[i] != ' ') ++i;
        words.emplace_back(good ? std::optional<std::string>(std::move(word)) : std::nullopt);
    }
    return words;
}

}  // namespace

// An agent whose socket is active while its service is inactive counts as loaded, yet prints
// "state = not running", because the state line looks at the service alone.
Rendering render(std::string_view showOutput, std::string_view label) {
    const auto all = blocks(showOutput);
    const Block* service = blockOf(all, std::string(label) + ".service");
    const Block* socket = blockOf(all, std::string(label) + ".socket");
    Rendering rendering;
    rendering.loaded = started(service) || started(socket);
    if (!rendering.loaded) return rendering;

    std::string& text = rendering.text;
    text += std::string(label) + " = {\n";
    const bool running = valueOf(service, "ActiveState") == "active" && valueOf(service, "SubState") == "running";
    text += running ? "\tstate = running\n" : "\tstate = not running\n";
    if (const auto program = programOf(valueOf(service, "ExecStart"))) text += "\tprogram = " + *program + "\n";
    text += "\tenvironment = {\n";
    // For the value A=1 "B=x y" C this prints "A => 1" and "B => x y"; C has no "=" and is
    // skipped.
    for (const auto& word : environmentWords(valueOf(service, "Environment"))) {
        // The check runs on the decoded word, so it covers quoted and plain words alike.
        if (!word || hasControlCharacter(*word)) continue;
        const auto equals = word->find('=');
        if (equals == std::string::npos) continue;
        const std::string_view name = std::string_view(*word).substr(0, equals);
        if (!UserUnits::isEnvironmentName(name)) continue;
        text += "\t\t" + std::string(name) + " => " + word->substr(equals + 1) + "\n";
    }
    text += "\t}\n}\n";
    return rendering;
}

std::vector<std::string> loadStates(std::string_view showOutput) {
    std::vector<std::string> states;
    // The states are copied into strings because the blocks they are viewed in end with the loop.
    for (const auto& block : blocks(showOutput)) states.emplace_back(valueOf(&block, "LoadState"));
    return states;
}

}  // namespace orvel::quillbank::UnitShowPrint
