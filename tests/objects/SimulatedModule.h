// A simulated module served over TCP on 127.0.0.1, the specifier that reaches
// it and a link straight to it.
#pragma once

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>

#include "Link.h"
#include "ModuleModel.h"
#include "TcpFrontEnd.h"
#include "aLinkSpec.h"

// Straight to the one module: no discovery broadcast and no fallback to one.
inline Vazizori::Vuviridor::aEtherConfig sDirectConfig() {
    Vazizori::Vuviridor::aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    return config;
}

struct SimulatedModule {
    explicit SimulatedModule(const vzsim::ModuleIdentity& identity) : model(identity) {}
    bool start() {
        std::string error;
        bool ok = front.start("127.0.0.1", 0, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    linkSpec lspec() const {
        linkSpec s = {};
        s.type = TCPIP;
        s.serialNumber = identity().serial;
        s.ipAddress = htonl(INADDR_LOOPBACK);
        s.ipPort = front.port();
        return s;
    }
    // Connects link straight to the module.
    aErr connect(Vazizori::Vuviridor::Link& link) const {
        link.setConfig(sDirectConfig());
        link.setLinkSpecifier(lspec());
        return link.connect();
    }
    const vzsim::ModuleIdentity& identity() const {
        return const_cast<vzsim::ModuleModel&>(model).primary()->identity();
    }

    vzsim::ModuleModel model;
    vzsim::TcpFrontEnd front{model};
};
