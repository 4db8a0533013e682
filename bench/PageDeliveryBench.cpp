// Page delivery benchmark: how long a partial transcript takes from the moment it leaves the
// recognizer to the moment the page's `window.orvelleSpeechInput` runs.
//
//   orvelle-page-bench [sessions]     (needs a display; bench/run-page-bench.py provides one)
//
// A small host stands in for the application's window: it runs the dictation controller on the
// Linux adapters (PocketSphinx, PulseAudio capture from a private server whose virtual
// microphone plays "go forward ten meters") and delivers every event into a page through the
// application's own web view adapter, as the application does: the script of bridge/PageEvents.h
// with the event as JSON text, in the page's own world. The page answers on the application's
// page channel ("speechInput"), through the web process extension. The application itself has
// no hooks for timing, so the host takes the time at three points:
//   - on the recognition thread, as the recognizer hands a partial result to the controller;
//   - on the main thread, as the controller publishes the event;
//   - in the page, as its handler starts (performance.now()).
// The page's clock is put on the host's monotonic clock first: the host calls the page 100 times
// (the same way as an event) and the page answers each call with its performance.now() in a
// page message; the answers bound the offset between the clocks (see PageClock; printed as
// "clock_error_ms"). As a check that needs no shared clock, the page's event handler also posts
// a page message back at once, and the host times the round trip publish → page → host: the
// one-way delivery is less than that. Built with the application's toolkit.
//
// Output: one JSON object per line on standard output, for bench/run-page-bench.py.
#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audio/PulseAudioEngine.h"
#include "bridge/PageEvents.h"
#include "desktop/WebViewDelegate.h"
#include "dictation/SpeechInput.h"
#include "glib/GlibMainLoop.h"
#include "speech/LinuxSpeechPlatform.h"
#include "tests/audio/PulseServerFixture.h"
#include "webkit/WebKitApi.h"
#include "webkit/WebKitViewAdapter.h"

namespace {

using orvelle::dictation::DictationEvent;
using orvelle::dictation::RecognitionRequest;
using orvelle::dictation::RecognitionResult;
using orvelle::dictation::RecognitionTask;
using orvelle::dictation::SpeechRecognizer;
using orvelle::dictation::SpeechRecognizerFactory;

const std::string kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

const char* const kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
  window.received = [];
  window.orvelleSpeechInput = (event) => {
    const at = performance.now();
    received.push({at, state: event.state, transcript: event.transcript ?? null,
                   final: event.final === true});
    window.webkit.messageHandlers.speechInput.postMessage("echo " + (received.length - 1));
  };
</script></body></html>)";

#if ORVELLE_GTK3
constexpr const char* kToolkit = "GTK 3 and WebKit2GTK 4.1";
#else
constexpr const char* kToolkit = "GTK 4 and WebKitGTK 6.0";
#endif

// Microseconds on the host's monotonic clock.
using Stamp = gint64;
Stamp now() { return g_get_monotonic_time(); }

// Partial results as they leave the recognizer, in order (written on the recognition thread).
struct Departures {
  std::mutex mutex;
  std::vector<std::pair<std::string, Stamp>> partials;
};

class StampedRecognizer final : public SpeechRecognizer {
 public:
  StampedRecognizer(std::shared_ptr<SpeechRecognizer> inner, Departures& departures)
      : inner_(std::move(inner)), departures_(departures) {}
  bool isAvailable() override { return inner_->isAvailable(); }
  bool supportsOnDeviceRecognition() override { return inner_->supportsOnDeviceRecognition(); }
  std::shared_ptr<RecognitionRequest> makeRequest() override { return inner_->makeRequest(); }
  std::unique_ptr<RecognitionTask> recognitionTask(
      std::shared_ptr<RecognitionRequest> request,
      std::function<void(RecognitionResult)> handler) override {
    Departures* departures = &departures_;
    return inner_->recognitionTask(std::move(request),
                                   [departures, handler = std::move(handler)](RecognitionResult r) {
                                     if (!r.isFinal && !r.failed && r.transcript) {
                                       std::lock_guard lock(departures->mutex);
                                       departures->partials.emplace_back(*r.transcript, now());
                                     }
                                     handler(std::move(r));
                                   });
  }

 private:
  std::shared_ptr<SpeechRecognizer> inner_;
  Departures& departures_;
};

class StampedRecognizers final : public SpeechRecognizerFactory {
 public:
  explicit StampedRecognizers(Departures& departures) : departures_(departures) {}
  std::shared_ptr<SpeechRecognizer> makeRecognizer() override {
    if (!recognizer_) {
      auto inner = english_.makeRecognizer();
      if (inner) recognizer_ = std::make_shared<StampedRecognizer>(inner, departures_);
    }
    return recognizer_;
  }

 private:
  // English whatever the machine's locale.
  orvelle::speech::LinuxSpeechRecognizerFactory english_{
      orvelle::speech::SphinxModel::debianUsEnglish(), "en"};
  Departures& departures_;
  std::shared_ptr<SpeechRecognizer> recognizer_;
};

struct Published {
  DictationEvent event;
  Stamp at;
  std::optional<gint64> echoedMono;
};

template <typename Done>
bool runMainLoop(double seconds, Done done) {
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (!done() && g_get_monotonic_time() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
  return done();
}

// The page's messages reach the host as they reach the application; it allows the page's load
// and refuses anything else the page could ask for.
class BenchDelegate final : public orvelle::WebViewDelegate {
 public:
  orvelle::NavigationDecision decidePolicyForNavigationAction(
      const std::optional<std::string>&) override {
    return loaded ? orvelle::NavigationDecision::cancel : orvelle::NavigationDecision::allow;
  }
  void didStartProvisionalNavigation() override {}
  void didFinishNavigation() override { loaded = true; }
  void webContentProcessDidTerminate(orvelle::WebProcessEnd) override {}
  void runOpenPanel(const orvelle::FileRequest&, orvelle::OpenPanelCompletion completion) override {
    completion(std::nullopt);
  }
  void didReceiveScriptMessage(const orvelle::PageMessage& message) override {
    if (onMessage && message.body.kind == orvelle::PageMessageBody::Kind::text)
      onMessage(message.body.text);
  }

  bool loaded = false;
  std::function<void(const std::string&)> onMessage;
};

void deliver(orvelle::webkit::WebKitViewAdapter& view, const DictationEvent& event) {
  view.callPageFunction(orvelle::pageEventScript(), orvelle::kPageEventArgumentName,
                        event.toJson());
}

// The page's clock against the host's. Page scripts read a coarsened clock: WebKit rounds
// performance.now() down to whole ticks (a millisecond), so a reading p means a true page time in
// [p, p + tick). An answer of the page to a call made at host time t0 and received at t2 was
// read at a host time in [t0, t2]; each such answer bounds the offset (page time − host time) to
// [p − t2, p + tick − t0], and the bounds of all answers together pin it down.
struct PageClock {
  double offsetMs = 0;
  double errorMs = 0;  // half the width of the offset's bounds
  double tickMs = 0;   // 0 when the page reads an uncoarsened clock
  // A page reading as host time: the middle of its tick.
  double hostMs(double pageMs) const { return pageMs + tickMs / 2 - offsetMs; }
};

PageClock calibrate(orvelle::webkit::WebKitViewAdapter& view, BenchDelegate& delegate) {
  struct Echo {
    std::optional<double> pageMs;
    Stamp at = 0;
  } echo;
  delegate.onMessage = [&echo](const std::string& text) {
    if (text.rfind("clock ", 0) != 0) return;
    echo.at = now();
    echo.pageMs = std::strtod(text.c_str() + 6, nullptr);
  };
  const std::string script =
      "window.webkit.messageHandlers.speechInput.postMessage('clock ' + performance.now());";
  struct Answer {
    double sentMs, pageMs, receivedMs;
  };
  std::vector<Answer> answers;
  for (int i = 0; i < 100; ++i) {
    // Calls at uneven times, so that the answers fall at different points of the page's ticks.
    g_usleep(static_cast<gulong>((i * 379) % 1000));
    echo.pageMs.reset();
    const Stamp sent = now();
    view.callPageFunction(script, orvelle::kPageEventArgumentName, "{}");
    runMainLoop(2, [&] { return echo.pageMs.has_value(); });
    if (echo.pageMs) answers.push_back({sent / 1000.0, *echo.pageMs, echo.at / 1000.0});
  }
  delegate.onMessage = nullptr;
  PageClock clock;
  if (answers.empty()) return {0, 1e9, 0};
  const bool whole = std::all_of(answers.begin(), answers.end(), [](const Answer& a) {
    return std::abs(a.pageMs - std::round(a.pageMs)) < 1e-6;
  });
  clock.tickMs = whole ? 1.0 : 0.0;
  double low = -1e18, high = 1e18;
  for (const Answer& a : answers) {
    low = std::max(low, a.pageMs - a.receivedMs);
    high = std::min(high, a.pageMs + clock.tickMs - a.sentMs);
  }
  if (low > high) {
    // The readings are not the coarsened clock assumed: fall back to the shortest round trip.
    const Answer& a = *std::min_element(answers.begin(), answers.end(), [](auto& x, auto& y) {
      return x.receivedMs - x.sentMs < y.receivedMs - y.sentMs;
    });
    return {a.pageMs + clock.tickMs / 2 - (a.sentMs + a.receivedMs) / 2,
            (a.receivedMs - a.sentMs + clock.tickMs) / 2, clock.tickMs};
  }
  clock.offsetMs = (low + high) / 2;
  clock.errorMs = (high - low) / 2;
  return clock;
}

std::optional<nlohmann::json> pageValue(WebKitWebView* view, const char* expression) {
  struct Answer {
    bool done = false;
    std::optional<nlohmann::json> value;
  } answer;
  webkit_web_view_evaluate_javascript(
      view, expression, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        g_autoptr(JSCValue) value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) {
          g_autofree char* text = jsc_value_to_string(value);
          answer->value = nlohmann::json::parse(text, nullptr, false);
        }
        answer->done = true;
      },
      &answer);
  runMainLoop(10, [&] { return answer.done; });
  return answer.value;
}

void fail(const std::string& why) {
  std::cout << nlohmann::json{{"error", why}}.dump() << std::endl;
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
#if ORVELLE_GTK3
  if (!gtk_init_check(nullptr, nullptr)) fail("no display");
#else
  if (!gtk_init_check()) fail("no display");
#endif

  orvelle::testing::PulseServer server;
  if (!server.isRunning()) fail("the private PulseAudio server did not start");
  server.useInThisProcess();

  std::vector<Published> published;
  auto delegate = std::make_shared<BenchDelegate>();
  orvelle::webkit::WebKitViewAdapter view(delegate, ORVELLE_BENCH_EXTENSION_DIRECTORY, true);
#if ORVELLE_GTK3
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), view.widget());
  gtk_widget_show(view.widget());
#else
  GtkWidget* window = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(window), view.widget());
#endif
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_window_present(GTK_WINDOW(window));
  g_autofree char* page = g_uri_escape_string(kPage, nullptr, FALSE);
  view.load(std::string("data:text/html;charset=utf-8,") + page, 20);
  if (!runMainLoop(20, [&] { return delegate->loaded; })) fail("the page did not load");
  const PageClock clock = calibrate(view, *delegate);
  if (clock.errorMs > 100) fail("the page's clock could not be read");
  delegate->onMessage = [&published](const std::string& text) {
    const gint64 at = now();
    if (text.rfind("echo ", 0) != 0) return;
    const long index = std::strtol(text.c_str() + 5, nullptr, 10);
    if (index >= 0 && static_cast<size_t>(index) < published.size())
      published[index].echoedMono = at;
  };

  Departures departures;
  orvelle::GlibMainLoop mainLoop;
  orvelle::speech::LinuxPermissions permissions;
  StampedRecognizers recognizers(departures);
  orvelle::audio::PulseAudioEngineFactory engines(mainLoop);
  auto input = std::make_shared<orvelle::dictation::SpeechInput>(
      orvelle::dictation::SpeechPlatform{&permissions, &recognizers, &engines, &mainLoop},
      [&](const DictationEvent& event) {
        published.push_back({event, now(), std::nullopt});
        deliver(view, event);
      });
  // The model loads on the recognizer's own thread from the first availability check on.
  input->handle("ready");
  runMainLoop(5, [&] { return !published.empty(); });

  std::vector<Stamp> stops;
  for (int session = 0; session < sessions; ++session) {
    input->handle("start");
    // The sound server answers later, on the main loop.
    runMainLoop(5,
                [&] { return !published.empty() && published.back().event.state != "requesting"; });
    if (published.empty() || published.back().event.state != "listening") {
      fail("dictation did not start: " +
           (published.empty() ? "" : published.back().event.toJson()));
    }
    server.play(kGoForward, false);
    // The recording is 2.8 s long; then a second for the last of it to pass the sound server.
    runMainLoop(3.8, [] { return false; });
    stops.push_back(now());
    input->handle("stop");
    if (!runMainLoop(5, [&] { return published.back().event.final; })) fail("no final event");
  }
  // Let the last deliveries and echoes arrive.
  runMainLoop(2, [&] {
    return std::all_of(published.begin(), published.end(),
                       [](const Published& p) { return p.echoedMono.has_value(); });
  });
  const std::optional<nlohmann::json> received =
      pageValue(WEBKIT_WEB_VIEW(view.widget()), "JSON.stringify(received)");
  if (!received || !received->is_array()) fail("could not read the page's log");
  if (received->size() != published.size()) fail("the page did not receive every event");

  // Pair the partial results that left the recognizer with the partial events published, in
  // order: the controller publishes every partial of a live session.
  std::vector<std::pair<std::string, Stamp>> partials;
  {
    std::lock_guard lock(departures.mutex);
    partials = departures.partials;
  }
  size_t next = 0;
  nlohmann::json rows = nlohmann::json::array();
  size_t stopIndex = 0;
  for (size_t i = 0; i < published.size(); ++i) {
    const Published& p = published[i];
    const nlohmann::json& page = (*received)[i];
    // When the page's handler ran, on the host's clock.
    const double pageMs = clock.hostMs(page["at"].get<double>());
    nlohmann::json row{{"state", p.event.state},
                       {"final", p.event.final},
                       {"delivery_ms", pageMs - p.at / 1000.0}};
    if (p.echoedMono) row["round_trip_ms"] = (*p.echoedMono - p.at) / 1000.0;
    if (p.event.transcript && !p.event.final) {
      if (next < partials.size() && partials[next].first == *p.event.transcript) {
        const Stamp& left = partials[next].second;
        row["recognizer_to_main_ms"] = (p.at - left) / 1000.0;
        row["recognizer_to_page_ms"] = pageMs - left / 1000.0;
        ++next;
      }
    }
    if (p.event.final && stopIndex < stops.size()) {
      row["stop_to_main_ms"] = (p.at - stops[stopIndex]) / 1000.0;
      row["stop_to_page_ms"] = pageMs - stops[stopIndex] / 1000.0;
      row["transcript"] = *p.event.transcript;
      ++stopIndex;
    }
    rows.push_back(row);
  }
  for (const nlohmann::json& row : rows) std::cout << row.dump() << "\n";
  std::cout << nlohmann::json{{"partials_left_recognizer", partials.size()},
                              {"partials_paired", next},
                              {"clock_error_ms", clock.errorMs},
                              {"page_tick_ms", clock.tickMs},
                              {"toolkit", kToolkit}}
                   .dump()
            << std::endl;
  return 0;
}
