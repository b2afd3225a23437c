/* The baseline of the start-up benchmark: the least a WebKitGTK program does to show one page
 * served from its own URI scheme and answer the page's first message. It mirrors the shape of
 * the application's start (own web context, a secure and CORS-enabled scheme, a message handler
 * with reply) without anything the application adds on top, so the ratio of the two shows what
 * that addition costs. The page (minimal_page.html) has the weight of a real first page.
 *
 * The same signals as the application's, each a file with one line (the message's name):
 * TESSALINE_READY_FILE right after the first answer, TESSALINE_DRAWN_FILE when the page reports
 * its answer drawn (the message "drawn"). The harness times their appearance. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "minimal_page.h" /* kMinimalPage, kMinimalPageSize: bench/minimal_page.html */
#include "loop_probe.h"   /* the UI-loop probe the application has too (TESSALINE_LOOP_PROBE) */

static gboolean answered = FALSE;

static void signal_file(const char* variable, const char* name) {
  const char* path = getenv(variable);
  if (path == NULL || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  /* The harness watches for the file; a short line either lands whole or the run times out. */
  char line[256];
  int n = snprintf(line, sizeof line, "%s\n", name);
  if (n > 0) (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  close(fd);
}

static void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  (void)user_data;
  GInputStream* body = g_memory_input_stream_new_from_data(kMinimalPage, (gssize)kMinimalPageSize, NULL);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, (gint64)kMinimalPageSize);
  /* A Content-Type header alone interrupts the load; the response's own content type is needed. */
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  (void)manager;
  (void)user_data;
  char* name = jsc_value_to_string(value);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "macos");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  if (!answered) {
    answered = TRUE;
    signal_file("TESSALINE_READY_FILE", name != NULL ? name : "");
  }
  if (name != NULL && strcmp(name, "drawn") == 0) signal_file("TESSALINE_DRAWN_FILE", name);
  g_free(name);
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  tessaline_loop_probe_start();

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "minimal", on_scheme_request, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "minimal");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "minimal");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "minimal", NULL);
  g_signal_connect(content, "script-message-with-reply-received::minimal", G_CALLBACK(on_message), NULL);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal");
  // The size the application opens at with the settings the benchmark gives it.
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "minimal://localhost/");
  gtk_main();
  g_object_unref(context);
  return 0;
}
