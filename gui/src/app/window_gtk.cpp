// The window on GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/channel.hpp"
#include "app/config.hpp"
#include "app/languages.hpp"
#include "app/window.hpp"
#include "core/host.hpp"

namespace gui::app {

namespace {

// One owner per GObject reference.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// A GRef takes over one reference and never adds one, so wrap only results that come with a
// reference of their own. A borrowed object needs g_object_ref first, as the script context in
// message_received does.
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFreeDelete {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<char, GFreeDelete>;

struct GErrorDelete {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDelete>;

// The same word stands as the detail after "::" in the signal name that build() connects. Change
// both together, or messages reach no handler.
constexpr const char* CHANNEL_NAME = "kyvHost";

// IDENTIFIER is passed as a C string, so its characters must end in a NUL. The null pointer ends
// GLib's argument list, and GText frees the built path once it is copied into the result.
std::string folder_in(const char* base) {
  GText path(g_build_filename(base, IDENTIFIER.data(), nullptr));
  return path.get();
}

// Call build() once, then run(), which blocks until the window is destroyed. Signal handlers, the
// page scheme and the wake hook all hold a plain pointer to this object, so it must stay at one
// address and outlive the main loop. The page asks for its files through serve_page and posts
// messages through message_received, which hands each on with the means to answer it later.
class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(const AppContext& context, MainQueue& main, MessageHandler on_message,
                ViewRestarted on_restart, const WindowOptions& options)
      : context_(context),
        main_(main),
        on_message_(std::move(on_message)),
        on_restart_(std::move(on_restart)),
        options_(options) {}

  // The order matters: the web context, the content manager and the automation flag can be given
  // to a web view only while it is constructed, so all of them are ready before the view is. The
  // wake hook comes last, when there is a window for the queued tasks to work on.
  void build() {
    // The web view's own storage (the page's local storage) lives beside the settings of this
    // application, not in a folder named after the executable.
    const std::string data = folder_in(g_get_user_data_dir());
    const std::string cache = folder_in(g_get_user_cache_dir());
    GRef<WebKitWebsiteDataManager> data_manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr)));
    web_context_.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));

    webkit_web_context_register_uri_scheme(web_context_.get(), PAGE_SCHEME.data(), &serve_page,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME.data());

    set_languages();

    // The view below is built with the matching "is-controlled-by-automation" flag. WebKit needs
    // both: the context must allow a session, and the view that view_for_automation hands out must
    // be marked as controlled.
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
      g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(&automation_started),
                       this);
    }

    content_.reset(webkit_user_content_manager_new());
    // The script runs in the top frame only and before the page's own scripts, so these can rely
    // on the bridge from their first line. The temporary string lives until the call returns.
    WebKitUserScript* script = webkit_user_script_new(
        std::string(context_.bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);  // takes its own reference
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can come in while nobody
    // listens.
    g_signal_connect(content_.get(), "script-message-with-reply-received::kyvHost",
                     G_CALLBACK(&message_received), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                           CHANNEL_NAME, nullptr);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-javascript", TRUE, "javascript-can-open-windows-automatically", FALSE,
        "enable-developer-extras", FALSE, "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures",
        FALSE, nullptr);
    // A new widget starts with a floating reference, which gtk_container_add below takes over.
    // That is why view_ is a plain pointer and is never unreferenced here, while the settings,
    // which the view holds for itself, are.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                         "user-content-manager", content_.get(), "settings",
                                         settings, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&refuse_new_window), this);
    g_signal_connect(view_, "close", G_CALLBACK(&view_closed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&view_terminated), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, WINDOW_TITLE.data());
    gtk_window_set_default_size(window_, WINDOW_WIDTH, WINDOW_HEIGHT);
    // Only the two minimum fields are read, because the mask names GDK_HINT_MIN_SIZE alone; the
    // other fields stay zero without effect.
    GdkGeometry limits{};
    limits.min_width = WINDOW_MIN_WIDTH;
    limits.min_height = WINDOW_MIN_HEIGHT;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    set_icon();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // However the window goes, by the user or through view_closed, its destruction ends gtk_main
    // and so lets run() return.
    g_signal_connect(window_, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);

    // The hook runs no task itself; it only schedules drain_main_queue on the main loop. The
    // default priority (0) puts the drain ahead of redraws and of ordinary idle work (200), so a
    // busy page does not hold the queue up.
    main_.set_wake([this] {
      // From any thread: GLib's idle sources are safe to add from every thread.
      g_idle_add_full(G_PRIORITY_DEFAULT, &drain_main_queue, this, nullptr);
    });
  }

  // GLib carries only a pointer, so the task moves to the heap and belongs to the source from then
  // on. The task never runs inside this call, not even with a delay of zero.
  void run_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    // From any thread: GLib's sources may be added to the main context from every thread.
    auto* pending = new std::function<void()>(std::move(task));
    // Returning G_SOURCE_REMOVE makes the task run once and makes GLib call drop, which frees it.
    // Deleting it here as well would free it twice. As drop belongs to the source, a task whose
    // source is removed before its time is freed too.
    const auto run = [](gpointer pending_pointer) -> gboolean {
      (*static_cast<std::function<void()>*>(pending_pointer))();
      return G_SOURCE_REMOVE;
    };
    const auto drop = [](gpointer pending_pointer) {
      delete static_cast<std::function<void()>*>(pending_pointer);
    };
    // Negative delays go this way too: cast to guint, -1 ms would become 4294967295 ms, a wait of
    // some 49 days.
    if (delay <= std::chrono::milliseconds::zero()) {
      g_idle_add_full(G_PRIORITY_DEFAULT, run, pending, drop);
    } else {
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run, pending, drop);
    }
  }

  void open_uri(const std::string& uri,
                std::function<void(std::expected<void, std::string>)> done) override {
    // Handed over to uri_opened, which frees it after the one call.
    auto* pending = new std::function<void(std::expected<void, std::string>)>(std::move(done));
    GRef<GdkAppLaunchContext> launch(
        gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window_))));
    g_app_info_launch_default_for_uri_async(uri.c_str(), G_APP_LAUNCH_CONTEXT(launch.get()),
                                            nullptr, &uri_opened, pending);
  }

  // The load only starts here; the requests it causes are served once gtk_main turns the loop.
  void run() override {
    webkit_web_view_load_uri(view_, std::string(START_PAGE).c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_main();
  }

 private:
  // GLib lists the user's locale names with the preferred one first, for example "de_DE.UTF-8",
  // "de_DE", "de.UTF-8", "de", "C", and language_tags turns them into tags for the web view. The
  // pointers in list borrow from tags, so tags must live until the call at the end.
  void set_languages() {
    std::vector<std::string_view> names;
    for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
      names.emplace_back(*name);
    }
    const std::vector<std::string> tags = language_tags(names);
    if (tags.empty()) {
      return;  // the web view's own default
    }
    std::vector<const char*> list;
    for (const std::string& tag : tags) {
      list.push_back(tag.c_str());
    }
    // WebKit takes no count and reads up to this null.
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web_context_.get(), list.data());
  }

  void set_icon() {
    const std::span<const std::uint8_t> png = context_.icon_png();
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    // The order of the tests counts: the loader is closed only after a successful write, and the
    // picture is complete only after a successful close.
    if (!loader || !gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      return;  // a window without an icon still works
    }
    // The loader still owns the picture, so the window must take its own reference before loader
    // goes out of scope.
    gtk_window_set_icon(window_, gdk_pixbuf_loader_get_pixbuf(loader.get()));
  }

  // Answers each request for the page's scheme exactly once: with the bytes of the page found
  // under the path, or with a "not found" error. A path that returned without finishing the
  // request would leave the page waiting.
  static void serve_page(WebKitURISchemeRequest* request, gpointer self_pointer) {
    const auto* self = static_cast<GtkWindowImpl*>(self_pointer);
    const std::string path = page_path(webkit_uri_scheme_request_get_uri(request));
    const std::optional<PageResource> page = self->context_.page(path);
    if (!page) {
      GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page %s", path.c_str()));
      webkit_uri_scheme_request_finish_error(request, error.get());
      return;
    }
    // The bytes are static: the stream reads them in place.
    GRef<GInputStream> stream(g_memory_input_stream_new_from_data(
        page->bytes.data(), static_cast<gssize>(page->bytes.size()), nullptr));
    // The length is given along with the stream, so WebKit knows the full size before it reads.
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(page->bytes.size())));
    webkit_uri_scheme_response_set_content_type(response.get(),
                                                std::string(page->content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(self->context_.policy()).c_str());
    soup_message_headers_append(headers, "Content-Type", std::string(page->content_type).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // Returning TRUE tells WebKit that the reply is dealt with here, even when it comes long after
  // the return. The page's promise stays pending until then, so each path must lead to one answer.
  static gboolean message_received(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self_pointer) {
    auto* self = static_cast<GtkWindowImpl*>(self_pointer);
    // Held until the answer comes, which for a hardware probe is much later.
    struct Held {
      // The reply is no GObject, so GRef cannot hold it; its reference is taken and given back by
      // hand. The script context is kept because the answer's string has to be made in it.
      WebKitScriptMessageReply* reply;
      GRef<JSCContext> js;
    };
    // Shared, so that the lambda below can be copied, which a GRef captured directly would forbid.
    auto held = std::make_shared<Held>(
        Held{webkit_script_message_reply_ref(reply),
             GRef<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))))});
    // To be called once: the call gives up the reference to the reply and leaves the pointer null.
    Channel::Answer answer = [held](std::string reply) {
      GRef<JSCValue> reply_value(jsc_value_new_string(held->js.get(), reply.c_str()));
      webkit_script_message_reply_return_value(held->reply, reply_value.get());
      webkit_script_message_reply_unref(held->reply);
      held->reply = nullptr;
    };
    if (!jsc_value_is_string(value)) {
      self->on_message_({}, std::move(answer));  // no JSON text: the channel words the refusal
      return TRUE;
    }
    // A string has at least as many UTF-8 bytes as UTF-16 units: one longer than a message may
    // be is refused before it is converted (the page could post hundreds of megabytes).
    if (!(utf16_length(value) <= static_cast<double>(MAX_MESSAGE_BYTES))) {
      // The test is written as a negated <= because every comparison with NaN is false, so an
      // unreadable length lands here too. Passing it does not bound the bytes exactly: "€" is one
      // unit but three bytes, so the converted text can be up to three times as long.
      answer(reply_text(std::unexpected(overlong_message_error())));
      return TRUE;
    }
    // The view passed on points into text, which is freed on return, so the handler must copy
    // whatever it needs later. A failed conversion gives null and is passed on as an empty
    // message.
    const GText text(jsc_value_to_string(value));
    self->on_message_(text ? std::string_view(text.get()) : std::string_view(), std::move(answer));
    return TRUE;
  }

  // The string's "length" as the script engine has it, without converting the string; NaN, which
  // refuses the message too, when it cannot be read.
  static double utf16_length(JSCValue* value) {
    const GRef<JSCValue> length(jsc_value_object_get_property(value, "length"));
    if (!length || !jsc_value_is_number(length.get())) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return jsc_value_to_double(length.get());
  }

  // TRUE means the decision was made here, FALSE leaves it to WebKit. Navigation stays within the
  // page's own addresses, and one without an address is refused as well.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && is_page_uri(uri)) {
          return FALSE;  // WebKit's own decision: use
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  // Null means that no view is made, so a request for a new window that gets as far as "create"
  // ends here.
  static GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
  }

  static void view_closed(WebKitWebView*, gpointer self_pointer) {
    gtk_widget_destroy(GTK_WIDGET(static_cast<GtkWindowImpl*>(self_pointer)->window_));
  }

  // The page is loaded again in a new web process; the miner and its relay go on, and the page
  // finds the run through is_mining. A view that keeps dying is reloaded at most every
  // RELOAD_SPACING, so a page that crashes its process at once cannot spin the main loop.
  static void view_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                              gpointer self_pointer) {
    auto* self = static_cast<GtkWindowImpl*>(self_pointer);
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "ran out of memory"
                          : (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "was ended");
    self->on_restart_(std::string("the window's web view ") + why + " and was restarted");
    const auto now = std::chrono::steady_clock::now();
    // Say the process ends at 0 s, 1 s and 5.2 s. The first reload is immediate; the second waits
    // 4 s and is due at 5 s; the third waits 4.8 s and is due at 10 s.
    std::chrono::milliseconds delay{0};
    if (self->last_reload_ && now - *self->last_reload_ < RELOAD_SPACING) {
      // Rounded up, since a delay cut to whole milliseconds could end just short of the spacing.
      delay =
          std::chrono::ceil<std::chrono::milliseconds>(*self->last_reload_ + RELOAD_SPACING - now);
    }
    // The planned time is stored, not the present one, so the next spacing counts from the reload
    // itself.
    self->last_reload_ = now + delay;
    self->run_after(
        delay, [self] { webkit_web_view_load_uri(self->view_, std::string(START_PAGE).c_str()); });
  }

  // Each wake adds a source of its own, so this one is removed after a single drain.
  static gboolean drain_main_queue(gpointer self_pointer) {
    static_cast<GtkWindowImpl*>(self_pointer)->main_.drain();
    return G_SOURCE_REMOVE;
  }

  // Takes the callback back from open_uri first, so it is freed on either path.
  static void uri_opened(GObject*, GAsyncResult* result, gpointer pending_pointer) {
    std::unique_ptr<std::function<void(std::expected<void, std::string>)>> done(
        static_cast<std::function<void(std::expected<void, std::string>)>*>(pending_pointer));
    GError* raw = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &raw)) {
      (*done)({});
      return;
    }
    GErrorPtr error(raw);
    (*done)(std::unexpected(std::string(error ? error->message : "the address was not opened")));
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                 gpointer self_pointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kyv-miner-gui");
    unsigned major = 0;
    unsigned minor = 0;
    unsigned micro = 0;
    const std::string version(gui::app_version());
    // Parts that are missing keep their zero: "1.2" gives 1, 2, 0. Reading stops at the first
    // mismatch, so "1.4.2-beta" gives 1, 4, 2.
    std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&view_for_automation), self_pointer);
  }

  // The driver drives the one window's view; it gets no second one.
  static WebKitWebView* view_for_automation(WebKitAutomationSession*, gpointer self_pointer) {
    return static_cast<GtkWindowImpl*>(self_pointer)->view_;
  }

  static constexpr std::chrono::seconds RELOAD_SPACING{5};

  // Held by reference, like the queue below, so both must outlive the window.
  const AppContext& context_;
  MainQueue& main_;
  MessageHandler on_message_;
  ViewRestarted on_restart_;
  WindowOptions options_;
  // Empty until the web process first ends, as the load in run() does not count. It lies in the
  // future while a delayed reload is waiting.
  std::optional<std::chrono::steady_clock::time_point> last_reload_;
  GRef<WebKitWebContext> web_context_;
  GRef<WebKitUserContentManager> content_;
  WebKitWebView* view_ = nullptr;  // owned by the window
  GtkWindow* window_ = nullptr;    // owned by GTK until destroyed
};

}  // namespace

std::expected<std::unique_ptr<Window>, std::string> open_window(const AppContext& context,
                                                                MainQueue& main,
                                                                MessageHandler on_message,
                                                                ViewRestarted on_restart,
                                                                const WindowOptions& options) {
  // The page formats numbers itself; the process keeps the C conventions for numbers, which the
  // core's texts rely on, and takes the user's locale for everything else.
  gtk_disable_setlocale();
  // The order matters: LC_ALL sets the number format too, so the "C" format must follow it. Under
  // a German locale 1.5 would otherwise be printed as "1,5".
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  g_set_prgname("kyv-miner-gui");
  g_set_application_name(PRODUCT_NAME.data());
  // Unlike gtk_init, this returns on failure instead of ending the process, so the caller gets a
  // reason to show.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
      return std::unexpected(std::string("no display to open the window on (DISPLAY is not set)"));
    }
    // The test above leaves at least one name set and not empty, so wayland is usable whenever
    // DISPLAY is not. With an empty DISPLAY and WAYLAND_DISPLAY=wayland-0 the text names
    // wayland-0.
    return std::unexpected(std::string("cannot open the display ") +
                           (display != nullptr && *display != '\0' ? display : wayland));
  }
  // The default settings belong to a screen, so this has to follow the successful start of GTK.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // The object is on the heap before build() gives its address to the callbacks, and returning the
  // pointer does not move it.
  auto window = std::make_unique<GtkWindowImpl>(context, main, std::move(on_message),
                                                std::move(on_restart), options);
  window->build();
  return window;
}

void show_start_failure(const std::string& /*line*/) {
  // Started from a desktop or a terminal, its standard error has the line already.
}

}  // namespace gui::app
