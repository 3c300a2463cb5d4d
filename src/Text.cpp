// What every part of the program shares: the console's line, and the rules
// of text. Where outside text comes from (the audit records, /proc, a
// module's files) is the other files' to say.
#include "Text.h"

#include <cstdlib>
#include <cstring>

bool containsString(const std::string &text, const std::string &wanted)
{
	return text.find(wanted) != std::string::npos;
}

// Flushed at once, so that the line stays in order with what the next
// command prints on the same terminal, file or pipe. A console that cannot be
// written to has nowhere to report it: the passes go on without it.
void printLine(FILE *stream, const std::string &line)
{
	static_cast<void>(std::fprintf(stream, "%s\n", line.c_str()));
	static_cast<void>(std::fflush(stream));
}

namespace {

// The forms of a UTF-8 character that is shown as it is: its first byte,
// the range of the byte after it (which leaves out the C1 controls, the
// overlong forms and the surrogates), and its length. ASCII's printable
// characters are the first.
struct CharacterForm {
	unsigned char firstFrom, firstTo, secondFrom, secondTo;
	std::size_t length;
};
constexpr CharacterForm characterForms[] = {
	{0x20, 0x7E, 0x00, 0xFF, 1},
	{0xC2, 0xC2, 0xA0, 0xBF, 2},
	{0xC3, 0xDF, 0x80, 0xBF, 2},
	{0xE0, 0xE0, 0xA0, 0xBF, 3},
	{0xE1, 0xEC, 0x80, 0xBF, 3},
	{0xED, 0xED, 0x80, 0x9F, 3},
	{0xEE, 0xEF, 0x80, 0xBF, 3},
	{0xF0, 0xF0, 0x90, 0xBF, 4},
	{0xF1, 0xF3, 0x80, 0xBF, 4},
	{0xF4, 0xF4, 0x80, 0x8F, 4},
};
constexpr unsigned char continuationFrom = 0x80;
constexpr unsigned char continuationTo = 0xBF;

// The characters that are shown as "?" though they are no control codes
// of ASCII's or C1's, by their UTF-8 bytes but the last and the range of
// that last one: the zero-width space, the left-to-right and right-to-left
// marks, the line and paragraph separators (U+2028, U+2029) and the
// bidirectional controls (U+202A to U+202E, U+2066 to U+2069), the Arabic
// letter mark (U+061C) and the byte order mark (U+FEFF). Shown, they would
// break a line, or hide or reorder how the rest of it reads.
// Their bytes held as characters, not a pointer, as no table of pointers
// is: each costs memory relocated as the program starts.
struct HiddenControls {
	char leading[3];
	unsigned char lastFrom, lastTo;
};
constexpr HiddenControls hiddenControls[] = {
	{"\xe2\x80", 0x8B, 0x8B},
	{"\xe2\x80", 0x8E, 0x8F},
	{"\xe2\x80", 0xA8, 0xAE},
	{"\xe2\x81", 0xA6, 0xA9},
	{"\xd8", 0x9C, 0x9C},
	{"\xef\xbb", 0xBF, 0xBF},
};

// The length of the character at text[start], where it is one that may be
// shown as it is; 0 otherwise.
std::size_t shownCharacter(const std::string &text, std::size_t start)
{
	const auto byteAt = [&](std::size_t offset) {
		return start + offset < text.size()
			? static_cast<unsigned char>(text[start + offset])
			: 0U;
	};
	for (const HiddenControls &controls : hiddenControls) {
		const std::size_t leading = std::strlen(controls.leading);
		const bool isControl = text.compare(start, leading, controls.leading) == 0 &&
			byteAt(leading) >= controls.lastFrom && byteAt(leading) <= controls.lastTo;
		if (isControl)
			return 0;
	}
	for (const CharacterForm &form : characterForms) {
		if (byteAt(0) < form.firstFrom || byteAt(0) > form.firstTo)
			continue;
		if (form.length == 1)
			return 1;
		bool whole = byteAt(1) >= form.secondFrom && byteAt(1) <= form.secondTo;
		for (std::size_t offset = 2; offset < form.length; ++offset)
			whole = whole && byteAt(offset) >= continuationFrom &&
				byteAt(offset) <= continuationTo;
		return whole ? form.length : 0;
	}
	return 0;
}

} // namespace

std::string visibleText(const std::string &text, std::size_t longest)
{
	std::string shown;
	for (std::size_t start = 0; start < text.size();) {
		const std::size_t size = shownCharacter(text, start);
		const auto byte = static_cast<unsigned char>(text[start]);
		std::string piece = text.substr(start, size);
		// As cat -v shows them: ESC as ^[, DEL as ^?.
		constexpr unsigned char deleteCode = 0x7F;
		constexpr unsigned char controlFlip = 0x40;
		if (size == 0 && (byte < ' ' || byte == deleteCode))
			piece = {'^', static_cast<char>(byte ^ controlFlip)};
		else if (size == 0)
			piece = "?";
		if (shown.size() + piece.size() > longest)
			return shown + "…";
		shown += piece;
		start += size == 0 ? 1 : size;
	}
	return shown;
}

std::string lineValue(const std::string &text, const std::string &key)
{
	const std::size_t found = ("\n" + text).find("\n" + key);
	if (found == std::string::npos)
		return "";
	const std::size_t start = found + key.size();
	std::string value = text.substr(start, text.find_first_of("\t\n", start) - start);
	// A line that ends as on Windows, CR LF: the CR is the line's end too.
	if (!value.empty() && value.back() == '\r' && start + value.size() < text.size())
		value.pop_back();
	return value;
}

long number(const std::string &text)
{
	constexpr int decimal = 10;
	return std::strtol(text.c_str(), nullptr, decimal);
}
