/*
 * Tests how the template list loads, checks, stores and edits its items in a settings store, and
 * how the action menu follows it. Each test gets a fresh temporary directory, a settings file in
 * it, a fake desktop, the list and the menu. SetUp wires the list's title-change signal to the
 * menu rebuild, so additions, deletions and renames reach the menu without a manual call. The
 * stored form is the raw bytes under the queries key, read and written through the helpers below.
 * Every test calls loadQueriesIfNeeded before it looks at the items.
 */
#include "core/settings_keys.h"
#include "core/settings_store.h"
#include "platform/fake/fake_desktop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "templates/template_list.h"
#include "tray/action_menu.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <regex>

namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// Expected built-in bodies, kept verbatim. The tests compare them byte for byte and also pin their
// lengths, so a change to the built-in text must change both.
const std::string kGrammarBody =
    "Check grammar, use the written language, don't change the meaning oftext and write only "
    "one option";
const std::string kPoliteBody =
    "Make it sound soft and polite, use the written language, dont change the meaning of text "
    "and write only one option";

// The template list, its settings file, and the action menu that shows it.
class TemplatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only title changes reach the menu through this connection; AddDeleteRenameRewrite counts
        // rebuilds and relies on a body rewrite leaving the menu alone.
        QObject::connect(&templates_, &TemplateList::menuTitlesChanged, &menu_,
                         &ActionMenu::rebuildActionMenu);
    }

    void storeText(const std::string& text) {
        // Writes raw bytes under the queries key, the same form the list reads and writes, without
        // going through the list.
        defaults_.setData(settings::queries.name, Bytes(text.begin(), text.end()));
    }
    std::optional<std::string> storedText() const {
        const auto bytes = defaults_.dataValue(settings::queries.name);
        // Yields nullopt when the key holds no data value.
        return bytes ? std::optional(std::string(bytes->begin(), bytes->end())) : std::nullopt;
    }
    std::vector<std::string> titles() const { return titles(templates_); }
    // Static overload so tests can read titles from a locally built TemplateList as well as from
    // the fixture's.
    static std::vector<std::string> titles(const TemplateList& templates) {
        std::vector<std::string> out;
        for (const QueryItem& item : templates.queryItems()) {
            out.push_back(item.title);
        }
        return out;
    }
    std::vector<std::string> menuEntries() const {
        std::vector<std::string> out;
        for (QAction* action : menu_.menu().actions()) {
            // Each entry is joined as text@data, so one string checks both the shown title and the
            // index the action carries, e.g. "One@0".
            out.push_back(action->text().toStdString() + "@" +
                          action->data().toString().toStdString());
        }
        return out;
    }
    static std::string templateJson(const std::string& title) {
        // A valid single item with a fresh id, for building stored lists element by element.
        return json{{"id", newQueryId()}, {"title", title}, {"body", "b"}}.dump();
    }

    // Declaration order matters: the store, list and menu are constructed from the members above
    // them, and members are destroyed in reverse order, so the menu and list go before what they
    // were built from.
    TempDir dir_;
    SettingsStore defaults_{dir_ / "defaults.json"};
    platform::FakeDesktop desktop_;
    TemplateList templates_{defaults_};
    ActionMenu menu_{templates_, desktop_};
};

TEST_F(TemplatesTest, FirstLaunchStoresTheFourBuiltIns) {
    // With nothing stored, loading falls back to the built-ins and writes them to the store.
    templates_.loadQueriesIfNeeded();
    EXPECT_THAT(titles(), ElementsAre("Grammar", "English", "Russian", "Polite"));
    EXPECT_EQ(templates_.queryItems()[0].body, kGrammarBody);
    EXPECT_EQ(kGrammarBody.size(), 98u);
    EXPECT_EQ(templates_.queryItems()[1].body, "Переведи на английский, верни только ответ");
    EXPECT_EQ(templates_.queryItems()[2].body, "Переведи на русский, верни только ответ");
    EXPECT_EQ(templates_.queryItems()[3].body, kPoliteBody);
    EXPECT_EQ(kPoliteBody.size(), 114u);

    // Generated ids must be canonical uppercase UUIDs without braces.
    const std::regex upperUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    for (const QueryItem& item : templates_.queryItems()) {
        EXPECT_TRUE(std::regex_match(item.id, upperUuid)) << item.id;
    }

    const std::optional<std::string> stored = storedText();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->find(": "), std::string::npos) << "compact JSON";
    // rfind with position 0 is a starts-with test: the stored JSON begins with the first item,
    // with id before title.
    EXPECT_EQ(stored->rfind(
                  "[{\"id\":\"" + templates_.queryItems()[0].id + "\",\"title\":\"Grammar\",", 0),
              0u);
    // The stored text decodes back to exactly the items in memory.
    EXPECT_EQ(decodeQueryItems(*stored), templates_.queryItems());
}

TEST_F(TemplatesTest, StoredEmptyListStaysEmpty) {
    // An empty stored list counts as a valid choice and is not refilled with the built-ins.
    storeText("[]");
    templates_.loadQueriesIfNeeded();
    EXPECT_TRUE(templates_.queryItems().empty());
    EXPECT_EQ(storedText(), "[]");
}

TEST_F(TemplatesTest, StoredListIsReadBackInOrderWithIdsInEitherCase) {
    // Unknown keys such as "extra" are ignored, titles stay untrimmed, empty title and body are
    // allowed, and a lowercase id is read back in uppercase.
    storeText(
        R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":" Polite ","body":"x","extra":1},)"
        R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","title":"","body":""}])");
    templates_.loadQueriesIfNeeded();
    ASSERT_EQ(templates_.queryItems().size(), 2u);
    EXPECT_EQ(templates_.queryItems()[0],
              (QueryItem{"0F8FAD5B-D9CB-469F-A165-70867728950E", " Polite ", "x"}));
    EXPECT_EQ(templates_.queryItems()[1].id, "7C9E6679-7425-40DE-944B-E07FC1F90AE7");
}

TEST_F(TemplatesTest, OneBadElementDiscardsTheWholeList) {
    const std::string good = templateJson("Kept?");
    // Each element fails for a different reason: missing body, null title, numeric title, id that
    // is not a UUID, UUID in braces, and a value that is not an object.
    const std::vector<std::string> badElements = {
        R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","title":"t"})",
        R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","title":null,"body":"b"})",
        R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","title":5,"body":"b"})",
        R"({"id":"not-a-uuid","title":"t","body":"b"})",
        R"({"id":"{7C9E6679-7425-40DE-944B-E07FC1F90AE7}","title":"t","body":"b"})",
        R"("just a string")",
    };
    for (const std::string& bad : badElements) {
        // A good item comes first, so the check shows that valid items before a bad one are not
        // kept either.
        storeText("[" + good + "," + bad + "]");
        templates_.loadQueriesIfNeeded();
        // The same list is reloaded each round; every bad list yields the four built-ins, and the
        // next check shows they were also written to the store.
        EXPECT_THAT(titles(), ElementsAre("Grammar", "English", "Russian", "Polite")) << bad;
        EXPECT_EQ(decodeQueryItems(storedText().value_or("")), templates_.queryItems()) << bad;
    }
    // Values that are not a JSON array, including empty text, also yield the four built-ins.
    for (const std::string& notAList :
         {std::string("{}"), std::string("not json"), std::string("")}) {
        storeText(notAList);
        templates_.loadQueriesIfNeeded();
        EXPECT_EQ(templates_.queryItems().size(), 4u) << notAList;
    }
}

// The built-ins replace an unreadable list, but only after the user's stored
// data is kept in a file of its own next to the settings file.
TEST_F(TemplatesTest, UnreadableStoredListIsKeptAsideBeforeTheBuiltInsReplaceIt) {
    const std::string withBadId =
        "[" + templateJson("Mine") + R"(,{"id":"not-a-uuid","title":"t","body":"b"}])";
    // stored is the JSON value under the key in the settings file, where a data object carries
    // base64 bytes; kept is what the side file must contain.
    struct Case {
        std::string name;
        json stored;  // the value under the key, as in the settings file
        std::string kept;
    };
    // The side file holds the decoded bytes when they decode, and otherwise the raw JSON value
    // under the key, as the non-base64 and text cases show.
    const std::vector<Case> cases = {
        {"one bad id",
         {{"data", encodeBase64(Bytes(withBadId.begin(), withBadId.end()))}},
         withBadId},
        {"data that is not base64", {{"data", "%%%"}}, R"({"data":"%%%"})"},
        {"not a list", {{"data", encodeBase64(Bytes{'{', '}'})}}, "{}"},
        {"a text", "[]", R"("[]")"},
    };
    // A subdirectory of its own keeps this test's side files apart from the fixture's settings
    // file.
    const std::filesystem::path settingsFile = dir_ / "bad" / "defaults.json";
    std::vector<std::filesystem::path> keptBefore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings file is rewritten each round and the store and list are rebuilt from it, so
        // each case loads afresh while earlier rounds' side files stay.
        writeFile(settingsFile, json{{settings::queries.name, c.stored}}.dump());
        LogCapture logs;
        SettingsStore defaults(settingsFile);
        TemplateList templates(defaults);
        templates.loadQueriesIfNeeded();

        std::vector<std::filesystem::path> kept;
        for (const auto& entry : std::filesystem::directory_iterator(settingsFile.parent_path())) {
            const std::string name = entry.path().filename().string();
            // The size check keeps the suffix compare in range; side files are named
            // queries-…bad.json.
            if (name.rfind("queries-", 0) == 0 && name.size() > 9 &&
                name.compare(name.size() - 9, 9, ".bad.json") == 0) {
                kept.push_back(entry.path());
            }
        }
        // Exactly one new side file per case, so names must not collide across rounds.
        ASSERT_EQ(kept.size(), keptBefore.size() + 1);
        std::filesystem::path added;
        // The one path not present in the previous round is this round's file.
        for (const auto& path : kept) {
            if (std::find(keptBefore.begin(), keptBefore.end(), path) == keptBefore.end()) {
                added = path;
            }
        }
        keptBefore = kept;
        EXPECT_EQ(readFile(added), c.kept);
        struct stat info {};
        ASSERT_EQ(::stat(added.c_str(), &info), 0);
        // Only owner read and write bits are set.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Exactly one log line, naming the side file's path.
        EXPECT_THAT(logs.lines(),
                    ElementsAre("Список шаблонов не читается, заменён встроенными и отложен как " +
                                added.string()));

        EXPECT_THAT(titles(templates), ElementsAre("Grammar", "English", "Russian", "Polite"));
        const auto stored = defaults.dataValue(settings::queries.name);
        ASSERT_TRUE(stored.has_value());
        // After replacement the built-ins are stored in data form.
        EXPECT_EQ(decodeQueryItems(std::string(stored->begin(), stored->end())),
                  templates.queryItems());
    }

    // Nothing stored: nothing to keep.
    LogCapture logs;
    // The fixture's store holds nothing under the key, so loading keeps no file and logs nothing.
    templates_.loadQueriesIfNeeded();
    EXPECT_THAT(logs.lines(), ElementsAre());
    // Scans only the top level of the directory; the loop's side files sit in the bad
    // subdirectory.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("queries-", 0), std::string::npos);
    }
}

TEST_F(TemplatesTest, TextValueUnderTheKeyCountsAsAbsent) {
    // A text value, not data, under the key: loading falls back to the built-ins and stores them
    // as data.
    defaults_.setString(settings::queries.name, "[]");
    templates_.loadQueriesIfNeeded();
    EXPECT_EQ(templates_.queryItems().size(), 4u);
    EXPECT_EQ(decodeQueryItems(storedText().value_or("")), templates_.queryItems());
}

TEST_F(TemplatesTest, DisplayTitleTrimsOrFallsBackToThePosition) {
    struct Case {
        std::string title;
        std::size_t index;
        std::string shown;
    };
    // Trimming covers Unicode white space too (no-break space, em space, line separator); a title
    // that trims to nothing shows the fallback label with index plus one, so index 5 shows 6.
    const std::vector<Case> cases = {
        {"Grammar", 0, "Grammar"}, {" Polite ", 3, "Polite"},     {"   ", 5, "Пункт 6"},
        {"", 0, "Пункт 1"},        {"\n\t \u00A0", 4, "Пункт 5"}, {"\u2003Тон\u2028", 1, "Тон"},
        {"  a b  ", 9, "a b"},
    };
    for (const Case& c : cases) {
        // Only the title and index matter here; the id and body are filler.
        EXPECT_EQ(displayTitle(QueryItem{newQueryId(), c.title, ""}, c.index), c.shown) << c.title;
    }
}

TEST_F(TemplatesTest, ActionMenuListsDisplayTitlesWithTheirIndex) {
    // The middle title is blank, so the menu shows the fallback for position 2 while its action
    // data stays 1.
    storeText("[" + templateJson("One") + "," + templateJson("   ") + "," + templateJson("Three") +
              "]");
    templates_.loadQueriesIfNeeded();
    menu_.rebuildActionMenu();
    EXPECT_THAT(menuEntries(), ElementsAre("One@0", "Пункт 2@1", "Three@2"));
}

TEST_F(TemplatesTest, AddDeleteRenameRewrite) {
    templates_.loadQueriesIfNeeded();
    menu_.rebuildActionMenu();
    // The spy is made after the first rebuild, so it counts only the edits below.
    QSignalSpy rebuilt(&menu_, &ActionMenu::actionMenuRebuilt);

    // Adds at the end with a default title and empty body, and rebuilds the menu once.
    templates_.addQuery();
    EXPECT_THAT(titles(), ElementsAre("Grammar", "English", "Russian", "Polite", "Новый пункт"));
    EXPECT_EQ(templates_.queryItems().back().body, "");
    EXPECT_EQ(rebuilt.count(), 1);

    // The title is stored untrimmed; the menu shows it trimmed.
    EXPECT_TRUE(templates_.renameQuery(4, "  Summary "));
    EXPECT_EQ(templates_.queryItems()[4].title, "  Summary ");
    EXPECT_EQ(rebuilt.count(), 2);
    EXPECT_EQ(menuEntries().back(), "Summary@4");

    // The same QAction pointer after the rewrite proves the menu was not rebuilt.
    QAction* entryBefore = menu_.menu().actions().at(4);
    EXPECT_TRUE(templates_.rewriteQuery(4, "Summarise:\nshort"));
    EXPECT_EQ(templates_.queryItems()[4].body, "Summarise:\nshort");
    EXPECT_EQ(rebuilt.count(), 2) << "a body change leaves the menu alone";
    EXPECT_EQ(menu_.menu().actions().at(4), entryBefore);

    // Deleting shifts later items down, and the rebuilt menu renumbers their action data.
    EXPECT_TRUE(templates_.deleteQuery(2));
    EXPECT_THAT(titles(), ElementsAre("Grammar", "English", "Polite", "  Summary "));
    EXPECT_THAT(menuEntries(), ElementsAre("Grammar@0", "English@1", "Polite@2", "Summary@3"));
    EXPECT_EQ(rebuilt.count(), 3);

    // Every change is written through, whole.
    EXPECT_EQ(decodeQueryItems(storedText().value_or("")), templates_.queryItems());
}

TEST_F(TemplatesTest, ChangesOutsideTheListDoNothing) {
    templates_.loadQueriesIfNeeded();
    const auto before = templates_.queryItems();
    const auto storedBefore = storedText();
    QSignalSpy rebuilt(&menu_, &ActionMenu::actionMenuRebuilt);
    // Index 4 is one past the end of the four built-ins; size_t(-1) is the largest size_t.
    for (const std::size_t index : {std::size_t{4}, std::size_t{99}, std::size_t(-1)}) {
        EXPECT_FALSE(templates_.deleteQuery(index));
        EXPECT_FALSE(templates_.renameQuery(index, "x"));
        EXPECT_FALSE(templates_.rewriteQuery(index, "y"));
    }
    EXPECT_EQ(templates_.queryItems(), before);
    EXPECT_EQ(storedText(), storedBefore);
    EXPECT_EQ(rebuilt.count(), 0);
}

TEST_F(TemplatesTest, DeletingEveryTemplateStoresAnEmptyList) {
    templates_.loadQueriesIfNeeded();
    while (!templates_.queryItems().empty()) {
        // Each delete writes the shrinking list through, ending with an empty array.
        templates_.deleteQuery(0);
    }
    EXPECT_EQ(storedText(), "[]");
    // A second list on the same store stands in for the next launch.
    TemplateList nextLaunch(defaults_);
    nextLaunch.loadQueriesIfNeeded();
    EXPECT_TRUE(nextLaunch.queryItems().empty());
}

TEST_F(TemplatesTest, TextThatIsNotUtf8LeavesTheStoredListUnchanged) {
    templates_.loadQueriesIfNeeded();
    const auto storedBefore = storedText();
    // An invalid UTF-8 byte: the item in memory changes, but the stored text is not rewritten.
    templates_.rewriteQuery(0, std::string("bad \xFF byte"));
    EXPECT_EQ(templates_.queryItems()[0].body, "bad \xFF byte");
    EXPECT_EQ(storedText(), storedBefore);
}

}  // namespace
