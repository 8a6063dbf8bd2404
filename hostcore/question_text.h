#pragma once

#include <cstddef>
#include <string>

// Names and paths from a page as the hosts' questions show them. A name holding characters that
// break a line, or that turn the direction of what follows, could make a question read as another
// one: they show as U+FFFD. A name too long for a dialog keeps its start and its end (the file's
// own name) around an ellipsis, so the dialog fits on the screen; the whole name is offered beside
// the question.
namespace core {

// How many UTF-16 units of a name a question's sentence keeps.
constexpr std::size_t kShownUnits = 160;

// True for a character a question never shows as it is: C0 and C1 controls, line and paragraph
// separators, direction marks, embeddings, overrides and isolates, and the invisible format
// characters (zero-width space and joiners, word joiner, byte-order mark...).
bool isHiddenInQuestions(char32_t c);

// The name as a sentence shows it: hidden characters replaced, shortened in the middle to
// kShownUnits UTF-16 units without splitting a surrogate pair.
std::u16string questionText(const std::u16string& text);
// The same for UTF-8; bytes that are not UTF-8 show as U+FFFD too.
std::string questionText(const std::string& utf8);
// The whole name, hidden characters replaced, nothing cut: the form the list beside the question
// shows.
std::string wholeQuestionText(const std::string& utf8);

}  // namespace core
