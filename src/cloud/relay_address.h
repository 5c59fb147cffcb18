#pragma once
// Where the relay link goes: the user's room, read from the cloud token, on the configured host.
#include <optional>
#include <string>

namespace obrik::cloud {

// The user id carried by a cloud token (a JWT), read without checking the signature: the relay
// checks it. `userId`, or `sub` when that is missing or empty. Logs what it found or why not.
std::optional<std::string> user_id_from_token(const std::string& token);

// The relay host with any leading scheme removed and surrounding white space trimmed.
std::string normalise_relay_host(const std::string& partykit_host);

// "ws" for a host on this machine (localhost or a loopback address, with or without a port),
// "wss" for anything else, so the token never crosses a network in clear.
std::string relay_scheme(const std::string& normalised_host);

// {scheme}://{host}/parties/daemon/{user_id}?daemon=true&daemonId={daemon_id}
std::string relay_url(const std::string& partykit_host, const std::string& user_id, const std::string& daemon_id);

}  // namespace obrik::cloud
