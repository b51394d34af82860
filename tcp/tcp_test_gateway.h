#pragma once
// A fake UPnP Internet Gateway Device for the reachability tests: an SSDP answer, a
// device description and the SOAP actions of a WAN IP connection service over a real
// table of mappings. Each mapping it reports is forwarded through the lab router's
// NAT, so a mapping it grants can really be reached from outside. The test scripts
// its lies (another host in the Location, a redirect, oversized bodies, faults).

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tcp/tcp_test_hosts.h"

namespace tarno::testhosts {

inline constexpr int gatewayPort = 5000;
inline const std::string wanIP = "urn:schemas-upnp-org:service:WANIPConnection:1";

inline std::string soapFault(int code) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
         "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
         "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(code) + "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

inline std::string soapOK(const std::string& action, const std::string& values) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
         action + "Response xmlns:u=\"" + wanIP + "\">" + values + "</u:" + action +
         "Response></s:Body></s:Envelope>";
}

inline std::string descriptionWith(const std::string& urlBase, const std::string& control) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + urlBase +
         "<device><deviceList><device><serviceList><service><serviceType>" + wanIP +
         "</serviceType><controlURL>" + control +
         "</controlURL></service></serviceList></device></deviceList></device></root>";
}

inline std::string arg(const std::string& body, const std::string& name) {
  auto open = "<" + name + ">";
  auto at = body.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return body.substr(at, body.find('<', at) - at);
}

// A UPnP gateway that keeps a real table of mappings and forwards each through the
// router's NAT, so that a mapping it reports can be reached from outside.
struct fakeGateway {
  struct entry {
    std::string client;
    int internal = 0;
    int lease = 0;
  };
  struct config {
    std::string ssdpLocation = "http://192.168.77.1:5000/desc.xml";
    std::string description = descriptionWith("", "/ctl");
    int descriptionStatus = 200;
    std::string descriptionHeaders;
    std::string externalIP = "203.0.114.1";
    std::set<int> conflicts;      // AddPortMapping answers 718
    bool onlyPermanent = false;  // AddPortMapping with a lease answers 725
    bool refuseRenewals = false; // AddPortMapping of a port already mapped answers 501
  };

  natLab& lab;
  std::mutex mu;
  config cfg;
  std::map<int, entry> table;
  std::vector<std::pair<std::string, std::string>> calls;  // action, body
  std::set<int> forwarded;

  explicit fakeGateway(natLab& l) : lab(l) {}

  std::vector<std::string> ssdp() {
    std::lock_guard lk(mu);
    return {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "USN: uuid:fake\r\nLOCATION: " +
            cfg.ssdpLocation + "\r\n\r\n"};
  }

  httpAnswer handle(const httpRequest& r) {
    std::lock_guard lk(mu);
    if (r.method == "GET" && r.target == "/desc.xml") {
      return {httpResponse(cfg.descriptionStatus, "X", cfg.description, cfg.descriptionHeaders), false};
    }
    if (r.method != "POST" || r.target != "/ctl") return {httpResponse(404, "Not Found", ""), false};
    std::string action = r.header("SOAPAction");
    action = action.substr(action.find('#') + 1);
    action.pop_back();  // the closing quote
    calls.emplace_back(action, r.body);
    auto failWith = [](int code) { return httpAnswer{httpResponse(500, "Internal Server Error", soapFault(code)), false}; };
    int port = std::atoi(arg(r.body, "NewExternalPort").c_str());
    if (action == "GetExternalIPAddress") {
      return {httpResponse(200, "OK", soapOK(action, "<NewExternalIPAddress>" + cfg.externalIP + "</NewExternalIPAddress>")),
              false};
    }
    if (action == "GetSpecificPortMappingEntry") {
      auto it = table.find(port);
      if (it == table.end()) return failWith(714);
      return {httpResponse(200, "OK",
                           soapOK(action, "<NewInternalPort>" + std::to_string(it->second.internal) +
                                              "</NewInternalPort><NewInternalClient>" + it->second.client +
                                              "</NewInternalClient>")),
              false};
    }
    if (action == "AddPortMapping") {
      int lease = std::atoi(arg(r.body, "NewLeaseDuration").c_str());
      if (cfg.conflicts.count(port)) return failWith(718);
      if (cfg.onlyPermanent && lease != 0) return failWith(725);
      if (cfg.refuseRenewals && table.count(port)) return failWith(501);
      auto client = arg(r.body, "NewInternalClient");
      if (auto it = table.find(port); it != table.end() && it->second.client != client) return failWith(718);
      int internal = std::atoi(arg(r.body, "NewInternalPort").c_str());
      table[port] = {arg(r.body, "NewInternalClient"), internal, lease};
      if (forwarded.insert(port).second) lab.forward(port, internal);
      return {httpResponse(200, "OK", soapOK(action, "")), false};
    }
    if (action == "DeletePortMapping") {
      if (!table.erase(port)) return failWith(714);
      return {httpResponse(200, "OK", soapOK(action, "")), false};
    }
    return failWith(401);
  }

  std::vector<std::string> actions() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }
  // The router forgets how to renew and stops forwarding what it mapped (the entries
  // stay in its table, so the end still finds and deletes them).
  void loseMappings() {
    std::lock_guard lk(mu);
    cfg.refuseRenewals = true;
    lab.dropForwards();
    forwarded.clear();
  }
  int count(const std::string& action) {
    auto a = actions();
    return int(std::count(a.begin(), a.end(), action));
  }
};

}  // namespace tarno::testhosts
