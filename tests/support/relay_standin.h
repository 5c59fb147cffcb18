#pragma once
// A local stand-in for the cloud relay: a WebSocket server for the daemon's room that records
// every frame it receives and lets a test send tasks, close the link, refuse the handshake (with
// 401 or any status), stall it, or drop connections as a relay that is down would. It listens on
// 127.0.0.1 and lives on core::event_loop(), so it serves while a test drives the loop.
//
// One address throughout: a small front listener owns the port and, while the relay accepts,
// pipes each connection to a core HttpServer that carries the WebSocket route.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json.h"

namespace obrik::test {

class RelayStandIn {
 public:
  RelayStandIn();
  // Closes every link and stops listening.
  ~RelayStandIn();
  RelayStandIn(const RelayStandIn&) = delete;
  RelayStandIn& operator=(const RelayStandIn&) = delete;

  std::uint16_t port() const;
  // The value for cloud.partykit_host: "ws://127.0.0.1:<port>".
  std::string host() const;

  // What the relay does with the next connections.
  void accept();                  // open the WebSocket (the default)
  void refuse(int status = 401);  // answer the handshake with `status`
  void stall();                   // read nothing, answer nothing
  void drop();                    // close the connection at once (a relay that is down)

  // One WebSocket link the daemon opened.
  struct Link {
    std::string target;  // path and query of the handshake
    core::Headers headers;
    std::vector<Json> frames;  // every text frame, parsed (a frame that is not JSON is kept as a string)
    bool open = true;
  };
  // Links in the order they were opened.
  std::vector<std::shared_ptr<const Link>> links() const;
  std::size_t open_links() const;
  // TCP connections the front accepted, whatever the mode (each is one attempt of the daemon).
  std::size_t attempts() const;
  // Frames of every link, in order, optionally only those of one "type".
  std::vector<Json> frames(const std::string& type = {}) const;
  // How many frames of `type` arrived, without copying them (for loops that poll).
  std::size_t frame_count(const std::string& type) const;

  // Sends to the latest open link (nothing when none is open).
  void send(const Json& message);
  void send_text(std::string text);
  // {"type": "task", "taskId": id, "taskType": type, "data": data}
  void send_task(const std::string& task_type, const Json& data, const Json& task_id);
  // Closes every open link with `code`.
  void close_links(std::uint16_t code = 1000);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace obrik::test
