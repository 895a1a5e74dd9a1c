#pragma once
// The composition root: the facade's isolated instance (MyPendrake::Instance), whose session it builds with
// its back end. With a served back end's URL the session's cloud clients reach it over the network; otherwise
// they reach the embedded back end in this process: the one the options give, or one opened in
// "<data folder>/backend" (demo data loaded on its first start). Besides the programs and the tests, this is
// the one library that links both the domain managers and the back end.
#include <memory>
#include <string>

#include "services/MyPendrake.h"

// An isolated instance, current from its construction to its destruction. Making one while another
// lives makes the new one current; when it goes, the other one is current again.
// Destruction stops every observer, waits for the node clients' queued deliveries and releases
// everything it made (also the back end it started). Construct and destroy it on the main thread.
class MyPendrake::Instance {
public:
    explicit Instance(Options options);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const std::string& dataFolder() const;
    // The instance's session: what it makes, for a test that runs it beside another one.
    const std::shared_ptr<MyHV_Session>& session() const;

private:
    std::shared_ptr<MyHV_Session> state_;
    std::weak_ptr<MyHV_Session> previous_;
};
