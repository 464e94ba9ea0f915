/*
 * Drives the demo mailbox: a background thread wakes every interval, takes the sandbox state's
 * lock and runs one step. Each step either injects a customer e-mail into the shared inbox or has
 * a team member forward a marked e-mail back. Steps first follow a fixed nine-entry script, then
 * try one hand-back, then pick stories at random from a generator seeded with the state's
 * rng_seed, so a given seed gives the same sequence. stop() sets a flag under its own wait mutex
 * and wakes the sleeping thread before joining it. The constructor can also replace the tenant
 * with the demo team before any step runs.
 */
#include "sandbox/DemoDriver.h"

#include "core/Config.h"
#include "sandbox/Encoding.h"

#include <chrono>
#include <iterator>
#include <iostream>

namespace sandbox {

namespace {

// One customer conversation; reply is null for senders who never write back, and step() only picks
// a reply when it is set.
struct Story
{
    const char* from_name;
    const char* from;
    const char* subject;
    const char* body;
    const char* reply;
};

// Customers and what they write; reply is what they send later in the same conversation.
constexpr Story STORIES[] = {
    {"Maria Garcia", "maria.garcia@example.com", "Order 1042 has not arrived",
     "Hello,\n\nI ordered a standing desk two weeks ago (order 1042) and it has still not arrived.\nCould you check?\n\nMaria",
     "Hello again,\n\nAny news about order 1042? The tracking page has not changed.\n\nMaria"},
    {"Tom Becker", "tom.becker@example.org", "Question about my invoice",
     "Hi,\n\nThe invoice for March shows two delivery charges. Can you correct it?\n\nThanks, Tom",
     "Hi,\n\nI attach the invoice again in case it helps.\n\nTom"},
    {"Supplier news", "newsletter@supplier.example", "Your weekly supplier newsletter",
     "This week: new desk lamps, spring prices and our holiday opening hours.", nullptr},
    {"Aiko Tanaka", "aiko.tanaka@example.net", "Refund request for order 1038",
     "Dear team,\n\nThe chair I received is damaged. I would like a refund, please.\n\nAiko Tanaka",
     "Dear team,\n\nI have sent the chair back today. Please confirm the refund.\n\nAiko"},
    {"Webshop forms", "forms@webshop.example", "Contact form: delivery address change",
     "Name: Lena Schulz\nEmail: lena.schulz@example.com\nMessage: Please deliver order 1051 to my office address.",
     nullptr},
    {"Omar Haddad", "omar.haddad@example.com", "Bulk order for 30 office chairs",
     "Hello,\n\nWe would like a quote for 30 office chairs, delivered in May.\n\nOmar Haddad, Haddad & Co.",
     "Hello,\n\nCould you also include 30 desks in the quote?\n\nOmar"},
    {"Julia Novak", "julia.novak@example.org", "Password reset for the customer portal",
     "Hi,\n\nI cannot log in to the customer portal; the reset e-mail never arrives.\n\nJulia", nullptr},
};

// Seven, the number of entries in STORIES; step() takes random indexes modulo this.
constexpr std::size_t STORY_COUNT = sizeof STORIES / sizeof STORIES[0];

// Builds one mailbox entry of the seed document; only shared mailboxes get the shared flag and the
// extra inbox/Allocated folder.
core::Json mailbox(const char* address, const char* name, bool shared)
{
    core::Json m = core::Json::object();
    m["address"] = address;
    m["display_name"] = name;
    if (shared) {
        m["shared"] = true;
        m["folders"] = core::Json::array({"inbox/Allocated"});
    }
    return m;
}

} // namespace

// Seed document with one shared support mailbox and four personal ones, signed in as alex;
// hand_back() skips both the shared and the signed-in mailbox, so only the other three can hand
// mail back.
core::Json DemoDriver::demo_seed()
{
    core::Json doc = core::Json::object();
    doc["signed_in_user"] = "alex@sandbox.test";
    doc["mailboxes"] = core::Json::array({
        mailbox("support@sandbox.test", "Support", true),
        mailbox("alex@sandbox.test", "Alex Admin", false),
        mailbox("ana@sandbox.test", "Ana Lima", false),
        mailbox("ben@sandbox.test", "Ben Okafor", false),
        mailbox("chloe@sandbox.test", "Chloe Martin", false),
    });
    return doc;
}

DemoDriver::DemoDriver(SandboxState& state, double interval_seconds, bool seed_team)
    : state_(state)
    , interval_(interval_seconds)
    , rng_(state.rng_seed)
{
    if (seed_team) {
        // Seeding changes the shared state, so it takes the state's mutex as step() does; the
        // state's rng_seed is copied into the document so reseeding keeps the seed the generator
        // was just built from.
        std::lock_guard<std::mutex> lock(state_.mutex);
        core::Json doc = demo_seed();
        doc["rng_seed"] = state_.rng_seed;
        state_.seed(doc);
    }
}

DemoDriver::~DemoDriver()
{
    stop();
}

void DemoDriver::start()
{
    // A second start() while the thread still runs is ignored.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

void DemoDriver::stop()
{
    {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        // Set under wait_mutex_ so the predicate in run() cannot miss it between checking and
        // sleeping.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void DemoDriver::run()
{
    // Interval in whole milliseconds, e.g. 2.5 seconds becomes 2500 ms.
    const auto pause = std::chrono::milliseconds(static_cast<long long>(interval_ * 1000));
    while (true) {
        {
            std::unique_lock<std::mutex> lock(wait_mutex_);
            // wait_for with a predicate returns true as soon as stopping_ is set, so stop()
            // interrupts a pause instead of waiting it out.
            if (wake_.wait_for(lock, pause, [this] { return stopping_; })) {
                return;
            }
        }
        // The wait lock is released before the state lock is taken, so stop() can set its flag
        // without waiting for the state; when joining it waits only for the current step to end.
        std::lock_guard<std::mutex> lock(state_.mutex);
        try {
            step();
        } catch (const std::exception& e) {
            std::cout << "demo: " << e.what() << std::endl;
        }
    }
}

void DemoDriver::customer_writes(std::size_t index, bool reply)
{
    const Story& story = STORIES[index];
    core::Json spec = core::Json::object();
    spec["from"] = core::Json::object();
    spec["from"]["emailAddress"] = core::Json::object();
    spec["from"]["emailAddress"]["name"] = story.from_name;
    spec["from"]["emailAddress"]["address"] = story.from;
    // Replies reuse the story's subject with an RE: prefix.
    spec["subject"] = reply ? std::string("RE: ") + story.subject : std::string(story.subject);
    spec["body"] = reply ? story.reply : story.body;
    // Only the second story's reply carries an attachment, matching its text; the content is a
    // short fixed PDF header.
    if (index == 1 && reply) {
        core::Json pdf = core::Json::object();
        pdf["name"] = "invoice-march.pdf";
        pdf["contentType"] = "application/pdf";
        pdf["content"] = "%PDF-1.4\n% sandbox invoice\n";
        spec["attachments"] = core::Json::array({pdf});
    }
    state_.add_message(spec);
    std::cout << "demo: " << story.from << " wrote \"" << spec["subject"].get<std::string>() << "\"" << std::endl;
}

bool DemoDriver::hand_back()
{
    // A team member hands back the first routed e-mail found in their inbox: routed e-mails
    // carry the hidden marker, and a forward keeps it.
    const std::string signed_in = state_.identity.settings().signed_in_user;
    for (Mailbox* member : state_.model.mailboxes()) {
        // The shared inbox and the signed-in user are not team members who hand back mail.
        if (member->shared || member->address == signed_in) {
            continue;
        }
        const Folder* inbox = state_.model.find_folder(*member, "inbox");
        for (const StoredMessage* m : state_.model.messages_in(*member, inbox->id)) {
            const core::Json* body = core::find_key(m->data, "body");
            const std::string content = body != nullptr ? core::read_text(*body, "content") : std::string();
            // Only e-mails whose body content holds the marker text count as routed.
            if (content.find("SV-ROTATE:") == std::string::npos) {
                continue;
            }
            core::Json spec = core::Json::object();
            spec["from"] = member->address;
            spec["message_id"] = m->data["id"];
            spec["comment"] = "I am out this afternoon, could someone else take this one?";
            // Forwards the first match as that member and returns, so each call hands back at most
            // one e-mail; false means none has arrived yet.
            state_.forward_as_member(spec);
            std::cout << "demo: " << member->address << " handed back \"" << core::read_text(m->data, "subject") << "\""
                      << std::endl;
            return true;
        }
    }
    return false;
}

void DemoDriver::step()
{
    // First a fixed script (new stories, replies in existing conversations, the newsletter for
    // a filter), then one hand-back as soon as a routed e-mail has reached someone, then
    // stories and replies at random.
    static constexpr std::pair<std::size_t, bool> SCRIPT[] = {
        {0, false}, {1, false}, {2, false}, {0, true}, {3, false}, {4, false}, {1, true}, {5, false}, {6, false},
    };
    ++steps_;
    // The script supplies one entry per step until all nine are used.
    if (next_scripted_ < std::size(SCRIPT)) {
        const auto [index, reply] = SCRIPT[next_scripted_++];
        customer_writes(index, reply);
        return;
    }
    // Tried on every step after the script until it succeeds once; a failed attempt falls through
    // and a random story is written in the same step.
    if (!handed_back_ && hand_back()) {
        handed_back_ = true;
        return;
    }
    const std::size_t index = rng_() % STORY_COUNT;
    // Replies are only drawn for stories that have one, with even odds; both draws use the same
    // generator, so the sequence follows from the seed.
    const bool reply = STORIES[index].reply != nullptr && rng_() % 2 == 0;
    customer_writes(index, reply);
}

} // namespace sandbox
