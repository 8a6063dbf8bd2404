#include "host/confirm.h"

#include <gtk/gtk.h>

#include "core/gtk_start.h"
#include "host/scriptable.h"
#include "util/text.h"

namespace plover {

#include "host/confirm_texts.inc"

std::u16string g_dialogLocale = u"en";

namespace {

bool g_dialogsAvailable = false;

const LanguageEntry& languageFor(const std::u16string& locale) {
    for (const auto& lang : kLanguages)
        for (const char16_t* const* name = lang.names; *name; ++name)
            if (locale == *name) return lang;
    for (const auto& lang : kLanguages)
        if (lang.row == kRowEn) return lang;
    return kLanguages[0];
}

// Puts `file` in place of the first "%s" at or after `from`; returns where the search for the next
// placeholder continues. Searching past the inserted name keeps a "%s" inside a file name literal.
size_t putFile(std::u16string& text, size_t from, const char16_t* file) {
    size_t at = text.find(u"%s", from);
    if (at == std::u16string::npos) return text.size();
    std::u16string name = questionText(file);
    text.replace(at, 2, name);
    return at + name.size();
}

void drainEvents() {
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

void setDialogsAvailable(bool available) { g_dialogsAvailable = available; }

PromptTexts buildPrompt(const std::u16string& locale, int id, const char16_t* file1, const char16_t* file2) {
    const LanguageEntry& lang = languageFor(locale);
    PromptTexts out;
    out.title = lang.title;
    const char16_t* text = nullptr;
    if (id >= 0 && id < 32) {
        text = lang.row[id];
        // A language without this question asks it in English rather than showing a blank one.
        if (!text || !*text) text = kRowEn[id];
    }
    out.question = text ? text : u"";
    if (file1) {
        size_t next = putFile(out.question, 0, file1);
        if (file2) putFile(out.question, next, file2);
    }
    return out;
}

bool confirmOperation(int id, const char16_t* file1, const char16_t* file2) {
    if (g_permissionAskedByBrowser) return true;
    PromptTexts texts = buildPrompt(g_dialogLocale, id, file1, file2);
    std::string title = toUtf8(texts.title);
    std::string question = toUtf8(texts.question);
    if (!g_dialogsAvailable) return false;  // nobody can be asked: the operation does not go ahead
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                               "%s", question.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // A path has no spaces to wrap at: its lines may break anywhere rather than widen the dialog.
    GList* parts = gtk_container_get_children(
        GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    for (GList* part = parts; part; part = part->next)
        if (GTK_IS_LABEL(part->data)) gtk_label_set_line_wrap_mode(GTK_LABEL(part->data), PANGO_WRAP_WORD_CHAR);
    g_list_free(parts);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    drainEvents();
    core::closeDialog(dialog);
    return response == GTK_RESPONSE_YES;
}

}  // namespace plover
