// print.h — GTK's print dialog for a PDF file, over a parent window, without waiting for the user.
//
// poppler-glib opens the file and draws its pages; each page is scaled to fit the printable area of the paper the
// user chose, centred, and turned a quarter when its orientation differs from the paper's. The operation is
// asynchronous: `print_pdf` returns once the dialog is up, and the operation keeps the document until it is done.
// Main thread only.
#pragma once

#include "common/result.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

namespace platform {

// "the PDF could not be opened" when poppler refuses the file; GTK's own text when the dialog cannot start.
Result<void> print_pdf(GtkWindow* parent, const std::filesystem::path& file, const std::string& job_name);

// Where a page of `page_w` × `page_h` goes on an area of `area_w` × `area_h`: turned a quarter or not, the scale, and
// the offset of the scaled (and turned) page's top left corner inside the area. Plain arithmetic; any thread.
struct PagePlacement {
    bool turned = false;
    double scale = 1, x = 0, y = 0;
};
PagePlacement place_page(double page_w, double page_h, double area_w, double area_h);

}  // namespace platform
