// The card a tool window's page sits on, with the controls over the page; the tool window
// builds on it.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace kit {

// Paints `window` as the card and puts the card's overlay in it, for the page to go into.
GtkWidget* dressCard(GtkWidget* window);
// Over the page: the drag strip that moves `window` and the close button, which calls
// `closeClicked` with `data`.
void addCardControls(GtkWidget* card, GtkWidget* window, GCallback closeClicked, gpointer data);
// A short text on the card, under the page.
void showCardMessage(GtkWidget* card, const std::string& text);

}  // namespace kit
