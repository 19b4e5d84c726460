// search_server.h - a loopback search server for the module's tests: answers every request
// with the answer currently set and records the requests; plus builders of answer texts.
#ifndef ALERT_TESTS_ALERT_SEARCH_SERVER_H
#define ALERT_TESTS_ALERT_SEARCH_SERVER_H

#include "peers/tcp_peer.h"
#include "support/strops.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace searchtest
{
struct Agent {
    Agent(std::string u, std::string e, std::string n, std::string t = "oil ~[retrained]",
          std::string x = "")
        : user(std::move(u)), email(std::move(e)), name(std::move(n)), training(std::move(t)),
          extra(std::move(x))
    {
    }
    std::string user, email, name, training, extra;
};

inline std::string hitXml(const Agent &a, int weight)
{
    std::string xml = "<quil:hit><quil:weight>" + std::to_string(weight) +
                      "</quil:weight><quil:links>OIL</quil:links><quil:content><DOCUMENT>";
    if (!a.user.empty()) xml += "<USERNAME>" + a.user + "</USERNAME>";
    if (!a.email.empty()) xml += "<EMAILADDRESS>" + a.email + "</EMAILADDRESS>";
    if (!a.name.empty()) xml += "<NAME>" + a.name + "</NAME>";
    if (!a.training.empty()) xml += "<TRAINING>" + a.training + "</TRAINING>";
    xml += a.extra + "</DOCUMENT></quil:content></quil:hit>";
    return xml;
}

inline std::string successAnswer(const std::vector<Agent> &agents, int numhits = -1)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<quilresponse xmlns:quil=\"http://example.org/quil\">"
                      "<action>SUGGESTONTEXT</action><response>SUCCESS</response><responsedata>";
    xml += "<quil:numhits>" + std::to_string(numhits < 0 ? (int)agents.size() : numhits) +
           "</quil:numhits>";
    int weight = 90;
    for (const Agent &a : agents) xml += hitXml(a, weight--);
    return xml + "</responsedata></quilresponse>\n";
}

inline const char *kErrorAnswer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><quilresponse><action>QUERY</action><response>ERROR</response>"
    "<responsedata><error><errorid>QE-1</errorid><errorstring>MISSING</errorstring>"
    "<errordescription>no text</errordescription><errorcode>ERRORPARAMMISSING</errorcode>"
    "</error></responsedata></quilresponse>";

// A search server that answers every request with the current answer and records requests.
class SearchServer {
public:
    SearchServer()
        : peer_([this](peers::PeerConnection &c) {
              c.readHttpRequest();
              std::string answer;
              {
                  std::lock_guard<std::mutex> guard(lock_);
                  requests_.push_back(c.received());
                  answer = answer_;
              }
              c.send("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + answer);
              c.close();
          })
    {
    }
    int port() const { return peer_.port(); }
    void answer(std::string xml)
    {
        std::lock_guard<std::mutex> guard(lock_);
        answer_ = std::move(xml);
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    // Parameters of the last request's body, decoded, in order.
    std::vector<std::pair<std::string, std::string>> parameters()
    {
        std::vector<std::pair<std::string, std::string>> out;
        std::vector<std::string> all = requests();
        if (all.empty()) return out;
        std::string body = all.back().substr(all.back().find("\r\n\r\n") + 4);
        size_t start = 0;
        while (start <= body.size()) {
            size_t end = body.find('&', start);
            if (end == std::string::npos) end = body.size();
            std::string pair = body.substr(start, end - start);
            size_t equals = pair.find('=');
            if (!pair.empty() && equals != std::string::npos) {
                std::string name = pair.substr(0, equals), value = pair.substr(equals + 1);
                urlDecode(name.data());
                urlDecode(value.data());
                out.emplace_back(name.c_str(), value.c_str());
            }
            start = end + 1;
        }
        return out;
    }
    std::string parameter(const std::string &name)
    {
        for (auto &p : parameters())
            if (p.first == name) return p.second;
        return "<absent>";
    }

private:
    std::mutex lock_;
    std::string answer_ = successAnswer({});
    std::vector<std::string> requests_;
    peers::TcpPeer peer_;
};

} // namespace searchtest

#endif
