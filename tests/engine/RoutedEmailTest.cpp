/*
 * Checks the engine helpers that build the e-mail a team member receives when a customer message
 * is routed to them. Covered are the comment line made from a routing decision, plain text turned
 * into HTML, the subject label, the cleaned CC list, the whole HTML body, and the customer address
 * taken from form mail that a platform sends. Most tests start from customer_message, change
 * single fields and compare exact strings, so any change in spacing, escaping or line order shows
 * up here. The HTML tests put markup into every customer-supplied field to prove it comes out
 * escaped.
 */
#include "core/RoutingEngine.h"
#include "engine/HandBack.h"
#include "engine/RoutedEmail.h"

#include <gtest/gtest.h>

namespace {

using core::Json;
using namespace engine;

// Fixture with untidy values on purpose: a sender padded with blanks, a subject with angle
// brackets, and a CC list holding a blank entry plus two spellings of one address that differ only
// in case.
Json customer_message()
{
    return Json{{"graph_id", "AAMk1"},
                {"internet_message_id", "<m1@example.com>"},
                {"conversation_id", "conv-1"},
                {"subject", "Invoice <42>"},
                {"from_email", " Ann@Customer.example "},
                {"to", Json::array({"team@shop.example"})},
                {"cc", Json::array({"Boss@Customer.example", " ", "boss@customer.example", "x@y.example"})},
                {"received_at", "2026-12-16T09:00:00Z"},
                {"body_text", "Hello"},
                {"body_html", ""}};
}

TEST(RoutedEmailTest, ForwardCommentAndLabels)
{
    struct Case
    {
        Json decision;
        std::string expected;
    };
    // Reason codes match without regard to case, and only the part before a colon counts, so
    // "STICKY_THREAD:24h" and "cc_direct" still get their phrases. A code with no phrase of its
    // own is shown with its first letter upper case and the rest lower. The assignee is trimmed. A
    // null assignee with an empty reason, or a decision with no fields at all, leaves only the
    // bare prefix.
    const Case cases[] = {
        {{{"assignee", " Ana "}, {"reason", "RR"}}, "Sorvanta · Ana · General rotation"},
        {{{"assignee", "Ben"}, {"reason", "STICKY_THREAD:24h"}}, "Sorvanta · Ben · Previous owner"},
        {{{"assignee", "Ben"}, {"reason", "SPECIAL_RR:Billing"}}, "Sorvanta · Ben · Special rule"},
        {{{"assignee", "Ben"}, {"reason", "cc_direct"}}, "Sorvanta · Ben · Directly copied"},
        {{{"assignee", "Ben & Cy"}, {"reason", "CC_SHARED"}}, "Sorvanta · Ben & Cy · Shared"},
        {{{"assignee", "Cy"}, {"reason", "RETURN_TO_ROTATION"}}, "Sorvanta · Cy · Return_to_rotation"},
        {{{"assignee", nullptr}, {"reason", ""}}, "Sorvanta"},
        {Json::object(), "Sorvanta"},
    };
    for (const auto& c : cases) {
        // Streaming the decision's dump names the failing row in the failure message.
        EXPECT_EQ(_format_forward_comment(c.decision), c.expected) << c.decision.dump();
    }
}

TEST(RoutedEmailTest, PlainTextBecomesEscapedLinesJoinedWithBreaks)
{
    // Lines are split on CR LF, a lone CR, LF and further line-break characters, escaped one by
    // one and joined with <br>. "one\r\ntwo\rthree\n" gives three lines, because the trailing
    // break adds no empty last line. "x\n\ny" keeps its empty middle line as two adjacent breaks.
    EXPECT_EQ(_htmlise_plain_text(""), "");
    EXPECT_EQ(_htmlise_plain_text("a < b\nsecond"), "a &lt; b<br>second");
    EXPECT_EQ(_htmlise_plain_text("one\r\ntwo\rthree\n"), "one<br>two<br>three");
    EXPECT_EQ(_htmlise_plain_text("x\n\ny"), "x<br><br>y");
    EXPECT_EQ(_htmlise_plain_text("p\u2028q\x0bz"), "p<br>q<br>z");
    // Both kinds of quote are escaped too, the apostrophe as a hexadecimal character reference.
    EXPECT_EQ(_htmlise_plain_text("\"it's\" & more"), "&quot;it&#x27;s&quot; &amp; more");
}

TEST(RoutedEmailTest, SubjectPrefixRule)
{
    // The label ends with a blank that separates it from the subject.
    const std::string label = "[\xF0\x9F\x94\xB4 Ana] ";
    EXPECT_EQ(_apply_prefix_to_subject_if_needed("Hello", label), label + "Hello");
    // An empty subject gives the label with its trailing blank removed. A subject that already
    // starts with the full label is left alone, a leading blank in the subject is kept, and an
    // empty label changes nothing.
    EXPECT_EQ(_apply_prefix_to_subject_if_needed("", label), "[\xF0\x9F\x94\xB4 Ana]");
    EXPECT_EQ(_apply_prefix_to_subject_if_needed(label + "Hello", label), label + "Hello");
    EXPECT_EQ(_apply_prefix_to_subject_if_needed(" rest", label), label + " rest");
    EXPECT_EQ(_apply_prefix_to_subject_if_needed("Hello", ""), "Hello");
    // Without its trailing blank the label is not a prefix of itself plus the subject.
    EXPECT_EQ(_apply_prefix_to_subject_if_needed("[X]Hello", "[X] "), "[X] [X]Hello");
}

TEST(RoutedEmailTest, CcListDropsBlanksAndCaseInsensitiveRepeats)
{
    // The blank entry is dropped, and of the two case variants only the first spelling survives,
    // in its original position.
    EXPECT_EQ(_original_cc_list(customer_message()),
              (std::vector<std::string>{"Boss@Customer.example", "x@y.example"}));
}

TEST(RoutedEmailTest, BodyCarriesEscapedHeaderBlockAndOneNewMarker)
{
    Json msg = customer_message();
    // The body carries a stale hand-back marker; the expected HTML has it cut out whole and one
    // fresh marker appended.
    msg["body_html"] = "<p>Hi</p>SV-ROTATE:" + std::string(40, 'A') + "<p>end</p>";
    const Json decision{{"assignee", "Ana"}, {"reason", "RR"}};
    // With the routing header enabled, three lines come before the <hr>: the forward comment, the
    // reply target and the original CC.
    const Json config{{"routing_header_enabled", true}};

    const std::string html = _build_routed_email_html(decision, msg, config);
    const std::string token = _rotate_token_for_routed_msg(msg);
    // The order is: header block, <hr>, the customer message's quoted header with the subject
    // escaped, a <br>, the body without the old marker, then the new marker in a 1-pixel div.
    // Reply target and From are the sender trimmed, and both CC lines use the cleaned list.
    const std::string expected =
        "<div>Sorvanta · Ana · General rotation</div>\n"
        "<div>Reply to: Ann@Customer.example</div>\n"
        "<div>Original CC: Boss@Customer.example, x@y.example</div>\n"
        "<hr>\n"
        "<div><b>From:</b> Ann@Customer.example</div>\n"
        "<div><b>Sent:</b> 2026-12-16T09:00:00Z</div>\n"
        "<div><b>To:</b> team@shop.example</div>\n"
        "<div><b>CC:</b> Boss@Customer.example, x@y.example</div>\n"
        "<div><b>Subject:</b> Invoice &lt;42&gt;</div>\n"
        "<br>\n"
        "<p>Hi</p><p>end</p>\n"
        "<div style=\"font-size:1px; line-height:1px; height:1px; overflow:hidden; color:#f5f5f5;\">SV-ROTATE:" +
        token + "</div>";
    EXPECT_EQ(html, expected);
}

TEST(RoutedEmailTest, CustomerValuesCannotInjectMarkup)
{
    Json msg = customer_message();
    msg["from_email"] = "\"><script>x</script>@evil.example";
    msg["to"] = Json::array({"<b>to</b>"});
    msg["cc"] = Json::array({"a'b@c.example"});
    const Json decision{{"assignee", "<i>Ana</i>"}, {"reason", "RR"}, {"original_reply_target", "<r>"}};
    // Every field the customer or the decision controls carries markup. The checks below find none
    // of it raw, and they do find the escaped apostrophe and the escaped script tag.
    const std::string html = _build_routed_email_html(decision, msg, Json::object());
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("<b>to</b>"), std::string::npos);
    EXPECT_EQ(html.find("<i>"), std::string::npos);
    EXPECT_EQ(html.find("<r>"), std::string::npos);
    EXPECT_NE(html.find("a&#x27;b@c.example"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
}

TEST(RoutedEmailTest, HandBackDecisionShowsCustomerFactsAndEmptyCcWins)
{
    Json msg = customer_message();
    msg["from_email"] = "ana@shop.example";
    // The original_* fields of a hand-back decision take the place of the message's own sender,
    // subject and reply target; the message itself now comes from the shop's own address.
    const Json decision{{"assignee", "Ben"},
                        {"reason", "RETURN_TO_ROTATION"},
                        {"original_sender", "ann@customer.example"},
                        {"original_subject", "Original subject"},
                        {"original_reply_target", "reply@customer.example"},
                        {"original_cc", Json::array()}};
    const std::string html = _build_routed_email_html(decision, msg, Json{{"routing_header_enabled", true}});
    EXPECT_NE(html.find("<div><b>From:</b> ann@customer.example</div>"), std::string::npos);
    EXPECT_NE(html.find("<div><b>Subject:</b> Original subject</div>"), std::string::npos);
    EXPECT_NE(html.find("<div>Reply to: reply@customer.example</div>"), std::string::npos);
    // An original_cc that is present but empty wins over the message's CC list, so no CC line
    // appears anywhere.
    EXPECT_EQ(html.find("CC:"), std::string::npos);
    // The code with no phrase of its own shows up capitalised in the comment line.
    EXPECT_NE(html.find("Return_to_rotation"), std::string::npos);
}

TEST(RoutedEmailTest, MinimalMessageWithoutHeader)
{
    const Json msg{{"body_text", ""}};
    // With the header off and no message fields, only the separator is left. Each quoted-header
    // line appears only when its field exists, and no marker is added here.
    EXPECT_EQ(_build_routed_email_html(Json::object(), msg, Json{{"routing_header_enabled", false}}), "<br>\n");
    Json with_sender = msg;
    with_sender["from_email"] = "a@b.example";
    const std::string html = _build_routed_email_html(Json::object(), with_sender, Json{{"routing_header_enabled", false}});
    // rfind at position 0 checks that the HTML begins with the From line.
    EXPECT_EQ(html.rfind("<div><b>From:</b> a@b.example</div>", 0), 0U);
}

TEST(RoutedEmailTest, ExtractsCustomerAddressFromPlatformMail)
{
    // Extraction runs only for mail whose sender or subject contains a listed phrase; addresses at
    // an ignored domain are skipped.
    Json config{{"extract_sticky",
                 {{"enabled", true},
                  {"only_if_sender_contains", Json::array({"forms@platform.example"})},
                  {"only_if_subject_contains", Json::array({"web form"})},
                  {"ignore_domains", Json::array({"platform.example"})}}}};
    Json msg{{"from_email", "Forms@Platform.example"},
             {"subject", "New submission"},
             {"body_html", "From forms@platform.example: reply to help@platform.example or Jane.Doe@Mail.example"},
             {"body_text", "ignored@other.example"}};
    // The HTML body is searched, not the text body. Its two platform addresses are skipped by
    // domain, and the match is lower-cased. The sender filter matches despite the capitals in the
    // sender.
    EXPECT_EQ(_extract_email_from_routed_msg(msg, config), "jane.doe@mail.example");
    // The extracted address becomes the reply target.
    EXPECT_EQ(_original_reply_target(msg, config), "jane.doe@mail.example");

    Json other_sender = msg;
    other_sender["from_email"] = "someone@else.example";
    // Neither the new sender nor "New submission" contains a listed phrase, so nothing is
    // extracted.
    EXPECT_EQ(_extract_email_from_routed_msg(other_sender, config), "");
    other_sender["subject"] = "Re: Web Form entry";
    // A matching subject is enough on its own, compared without regard to case.
    EXPECT_EQ(_extract_email_from_routed_msg(other_sender, config), "jane.doe@mail.example");

    config["extract_sticky"]["enabled"] = false;
    EXPECT_EQ(_extract_email_from_routed_msg(msg, config), "");
    // With extraction disabled, the reply target is the sender exactly as written, capitals
    // included.
    EXPECT_EQ(_original_reply_target(msg, config), "Forms@Platform.example");
}

TEST(RoutedEmailTest, CustomPatternAndInvalidPattern)
{
    // A custom pattern, given with blanks around it and in upper case, is trimmed and matched
    // without regard to case.
    Json config{{"extract_sticky",
                 {{"enabled", true}, {"only_if_sender_contains", Json::array({"platform"})}, {"regex", " CUSTOMER:\\S+ "}}}};
    const Json msg{{"from_email", "bot@platform.example"}, {"body_text", "customer:Zed@X.example thanks"}};
    // With a custom pattern the whole match is returned, lower-cased and with its prefix. Without
    // an HTML body, the text body is searched.
    EXPECT_EQ(_extract_email_from_routed_msg(msg, config), "customer:zed@x.example");
    config["extract_sticky"]["regex"] = "([a-z";
    // A pattern that does not compile raises RoutingError instead of giving an empty result.
    EXPECT_THROW(_extract_email_from_routed_msg(msg, config), core::RoutingError);
}

} // namespace
