// print.cpp — a GtkPrintOperation over a PopplerDocument.
//
// The operation holds the document in its own data, so it lives as long as the operation does; GTK keeps the
// operation while its dialog and the job run, and our one reference goes when "done" is emitted. Main thread.
#include "platform/print.h"

#include "platform/gobject.h"
#include "platform/ui.h"

#include <poppler.h>

#include <cmath>

namespace platform {
namespace {

void on_draw_page(GtkPrintOperation*, GtkPrintContext* context, int number, gpointer data) {
    auto* document = static_cast<PopplerDocument*>(data);
    auto page = GRef<PopplerPage>::adopt(poppler_document_get_page(document, number));
    if (!page) return;
    double page_w = 0, page_h = 0;
    poppler_page_get_size(page.get(), &page_w, &page_h);
    auto at = place_page(page_w, page_h, gtk_print_context_get_width(context), gtk_print_context_get_height(context));
    cairo_t* cr = gtk_print_context_get_cairo_context(context);
    cairo_save(cr);
    cairo_translate(cr, at.x, at.y);
    cairo_scale(cr, at.scale, at.scale);
    if (at.turned) {
        // A quarter turn clockwise about the top left corner, then back into view by the page's height.
        cairo_translate(cr, page_h, 0);
        cairo_rotate(cr, M_PI / 2);
    }
    poppler_page_render_for_printing(page.get(), cr);
    cairo_restore(cr);
}

void on_done(GtkPrintOperation* operation, GtkPrintOperationResult, gpointer) { g_object_unref(operation); }

}  // namespace

PagePlacement place_page(double page_w, double page_h, double area_w, double area_h) {
    PagePlacement out;
    if (page_w <= 0 || page_h <= 0 || area_w <= 0 || area_h <= 0) return out;
    out.turned = (page_w > page_h) != (area_w > area_h) && page_w != page_h && area_w != area_h;
    double w = out.turned ? page_h : page_w, h = out.turned ? page_w : page_h;
    out.scale = std::min(area_w / w, area_h / h);
    out.x = (area_w - w * out.scale) / 2;
    out.y = (area_h - h * out.scale) / 2;
    return out;
}

Result<void> print_pdf(GtkWindow* parent, const std::filesystem::path& file, const std::string& job_name) {
    ui::assert_main_thread();
    GChars uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
    GErrorOut error;
    auto* document = uri ? poppler_document_new_from_file(uri.get(), nullptr, error.out()) : nullptr;
    if (!document) return common::fail("the PDF could not be opened");
    auto* operation = gtk_print_operation_new();
    g_object_set_data_full(G_OBJECT(operation), "tolvo-document", document, g_object_unref);
    gtk_print_operation_set_n_pages(operation, poppler_document_get_n_pages(document));
    gtk_print_operation_set_job_name(operation, job_name.c_str());
    gtk_print_operation_set_show_progress(operation, TRUE);
    gtk_print_operation_set_allow_async(operation, TRUE);
    gtk_print_operation_set_unit(operation, GTK_UNIT_POINTS);
    g_signal_connect(operation, "draw-page", G_CALLBACK(on_draw_page), document);
    g_signal_connect(operation, "done", G_CALLBACK(on_done), nullptr);
    GErrorOut run_error;
    auto result = gtk_print_operation_run(operation, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, parent, run_error.out());
    if (result == GTK_PRINT_OPERATION_RESULT_IN_PROGRESS) return {};
    // Finished at once (an error, or a dialog that did not wait): "done" has run or will not.
    std::string text = run_error ? run_error->message : std::string();
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR) return common::fail(text.empty() ? "printing failed" : text);
    return {};
}

}  // namespace platform
