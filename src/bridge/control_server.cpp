#include "bridge/control_server.h"

#include <exception>
#include <string>
#include <utility>

#include "bridge/closable_server.h"
#include "bridge/control_handlers.h"
#include "common/log.h"
#include "platform/file.h"

namespace maro::bridge {
namespace {

constexpr const char* kHost = "127.0.0.1";

void Send(httplib::Response& res, const HttpAnswer& answer) {
  res.status = answer.status;
  res.set_content(answer.body, kJsonContentType);
}

void ReportRecovered(const httplib::Request& req, std::string_view what) {
  std::string report = "[Recovery] panic recovered: ";
  report += req.method;
  report += ' ';
  report += req.path;
  report += ": ";
  report += what;
  report += '\n';
  // One write, so the report stays in one piece beside the log's own lines.
  (void)platform::StandardError()->Write(report);
}

void AnswerRecovered(const httplib::Request& req, httplib::Response& res, std::string_view what) {
  ReportRecovered(req, what);
  res.headers.clear();
  res.body.clear();
  res.status = 500;
}

// The recovery middleware: a handler that fails abruptly gets its request answered with 500
// and a report on standard error; the server goes on serving.
httplib::Server::Handler Recover(httplib::Server::Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      AnswerRecovered(req, res, e.what());
    } catch (...) {
      AnswerRecovered(req, res, "unknown exception");
    }
  };
}

void AddRoutes(ClosableHttpServer& server, BridgeInf& bridgefn,
               const ControlServerOptions& options) {
  // Both routes read their body as JSON whatever the content type says. The library would take
  // a body declared as multipart apart (or refuse it) before any handler sees it, so that
  // declaration is dropped first. The request is the server's own mutable object; only the
  // view given here is const.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (req.is_multipart_form_data()) {
      const_cast<httplib::Request&>(req).headers.erase("Content-Type");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post("/", Recover([&bridgefn](const httplib::Request& req, httplib::Response& res) {
                Send(res, HttpHandler(bridgefn, req.body));
              }));
  server.Put("/log", Recover([&options](const httplib::Request& req, httplib::Response& res) {
               Send(res, LogHandler(req.body, options));
             }));
}

}  // namespace

void RunHttp(Bridge& bridge, std::int32_t port, const ControlServerOptions& options) {
  BridgeInf* const bridgefn = bridge.bridgefn();
  if (bridgefn == nullptr) {
    logging::Error("control server: no bridge installed");
    return;
  }
  ClosableHttpServer server;
  AddRoutes(server, *bridgefn, options);
  const std::string address = std::string(kHost) + ":" + std::to_string(port);

  {
    // Watches quit for as long as the server exists: firing closes it at once. Leaving this
    // scope removes the callback, so nothing is left waiting on quit once RunHttp returns.
    const CallbackRegistration quit_watch = bridge.quit().OnFire([&server] { server.CloseAll(); });
    logging::Debug("listen on ", address);
    // The UI learns that the engine is ready before the listening socket exists.
    bridgefn->NotifyHttpReady();
    if (server.Bind(kHost, port)) server.Serve();
  }
  logging::Debug("http server shutdown");
}

}  // namespace maro::bridge
