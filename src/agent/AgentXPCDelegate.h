#pragma once
// What an accepted connection of the agent's XPC service tells its owner: that it ended.
#include <memory>

namespace telvo::agent {

class TVSAgentXPCConnection;

class AgentXPCDelegate {
public:
    virtual ~AgentXPCDelegate() = default;
    // The connection was interrupted or invalidated (main queue); it holds no connection now.
    virtual void removeConnection(const std::shared_ptr<TVSAgentXPCConnection>& connection) = 0;
};

}  // namespace telvo::agent
