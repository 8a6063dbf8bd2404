#pragma once

#include <cstddef>
#include <string>

// Names and paths from a page as the hosts' questions show them. A name holding characters that
// break a line, turn the direction of what follows, show nothing at all or look like another
// character (a space that is no U+0020) could make a question read as another one: each such
// character shows as its code between angle brackets, "⟨U+202E⟩", and bytes that are not UTF-8
// as "⟨xFF⟩". The brackets themselves and U+FFFD are shown that way too, so no name shows like
// another: a real U+FFFD reads "⟨U+FFFD⟩", a tab "⟨U+0009⟩", a literal "⟨U+0009⟩" typed in a
// name "⟨U+27E8⟩U+0009⟨U+27E9⟩". A name too long for a dialog keeps its start and its end (the
// file's own name) around an ellipsis, so the dialog fits on the screen; the whole name is offered
// beside the question.
namespace core {

// How many UTF-16 units of a name a question's sentence keeps.
constexpr std::size_t kShownUnits = 160;

// True for a character a question never shows as it is: C0 and C1 controls, spaces other than
// U+0020, line and paragraph separators, direction marks, embeddings, overrides and isolates, the
// invisible format characters and fillers (zero-width space and joiners, word joiner, byte-order
// mark, Hangul fillers, variation selectors, tags...), U+FFFD and the brackets of the marks.
bool isHiddenInQuestions(char32_t c);

// The name as a sentence shows it: hidden characters marked, shortened in the middle to
// kShownUnits UTF-16 units without splitting a surrogate pair or a mark. A lone surrogate is kept
// as it is (the caller's conversion refuses it).
std::u16string questionText(const std::u16string& text);
// The same for UTF-8; bytes that are not UTF-8 are marked by their value.
std::string questionText(const std::string& utf8);
// The whole name, hidden characters marked, nothing cut: the form the list beside the question
// holds.
std::string wholeQuestionText(const std::string& utf8);
// A text already in shown form (wholeQuestionText) cut in the middle to at most `units` UTF-16
// units around an ellipsis, never inside a character or a mark; unchanged when it fits.
std::string shortenedQuestionText(const std::string& shown, std::size_t units);

}  // namespace core
