#include "bridge/control_server.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "bridge/closable_server.h"
#include "bridge/control_handlers.h"
#include "common/json_read.h"
#include "common/log.h"
#include "platform/file.h"

namespace maro::bridge {
namespace {

constexpr const char* kHost = "127.0.0.1";
// Room for a login that carries thousands of applications.
constexpr std::size_t kMaxBody = std::size_t{8} << 20;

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
using Handler =
    std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;
httplib::Server::HandlerWithContentReader Recover(Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    try {
      handler(req, res, reader);
    } catch (const nlohmann::json::exception& e) {
      // nlohmann's message quotes the input it read: a token or a password from the body.
      AnswerRecovered(req, res, ParseErrorText(e));
    } catch (const std::exception& e) {
      AnswerRecovered(req, res, e.what());
    } catch (...) {
      AnswerRecovered(req, res, "unknown exception");
    }
  };
}

// Reads the body through the library's content reader, so that its size is checked as it
// arrives (a chunked body declares none) rather than after all of it is in memory. A declared
// length above the limit is refused without reading.
HttpAnswer WithBody(const httplib::Request& req, const httplib::ContentReader& reader,
                    const std::function<HttpAnswer(std::string_view)>& handle) {
  if (req.has_header("Content-Length") &&
      req.get_header_value<std::uint64_t>("Content-Length") > kMaxBody) {
    return BodyTooLarge(kMaxBody);
  }
  std::string body;
  bool too_large = false;
  const bool read = reader([&](const char* data, std::size_t size) {
    if (size > kMaxBody - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (too_large) return BodyTooLarge(kMaxBody);
  if (!read) return BodyNotRead();
  return handle(body);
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
  server.Post("/", Recover([&bridgefn](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
                Send(res, WithBody(req, reader, [&bridgefn](std::string_view body) {
                       return HttpHandler(bridgefn, body);
                     }));
              }));
  server.Put("/log", Recover([&options](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
               Send(res, WithBody(req, reader, [&options](std::string_view body) {
                      return LogHandler(body, options);
                    }));
             }));
}

}  // namespace

void RunHttp(Bridge& bridge, std::int32_t port, const ControlServerOptions& options) {
  BridgeInf* const bridgefn = bridge.bridgefn();
  if (bridgefn == nullptr) {
    logging::Error("control server: no bridge installed");
    return;
  }
  ClosableHttpServer server(ConnectionLimits{.max_body = kMaxBody});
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
