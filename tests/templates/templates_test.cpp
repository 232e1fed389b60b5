#include "core/settings_keys.h"
#include "support/delegate_fixture.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include <regex>

namespace {

using nlohmann::json;
using ::testing::ElementsAre;

const std::string kGrammarBody =
    "Check grammar, use the written language, don't change the meaning oftext and write only "
    "one option";
const std::string kPoliteBody =
    "Make it sound soft and polite, use the written language, dont change the meaning of text "
    "and write only one option";

class TemplatesTest : public DelegateFixture {
protected:
    void storeText(const std::string& text) {
        defaults_.setData(settings::queries.name, Bytes(text.begin(), text.end()));
    }
    std::optional<std::string> storedText() const {
        const auto bytes = defaults_.dataValue(settings::queries.name);
        return bytes ? std::optional(std::string(bytes->begin(), bytes->end())) : std::nullopt;
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const QueryItem& item : delegate_.queryItems) {
            out.push_back(item.title);
        }
        return out;
    }
    std::vector<std::string> menuEntries() const {
        std::vector<std::string> out;
        for (QAction* action : delegate_.actionMenu->actions()) {
            out.push_back(action->text().toStdString() + "@" +
                          action->data().toString().toStdString());
        }
        return out;
    }
    static std::string templateJson(const std::string& title) {
        return json{{"id", newQueryId()}, {"title", title}, {"body", "b"}}.dump();
    }
};

TEST_F(TemplatesTest, FirstLaunchStoresTheFourBuiltIns) {
    delegate_.loadQueriesIfNeeded();
    EXPECT_THAT(titles(), ElementsAre("Grammar", "English", "Russian", "Polite"));
    EXPECT_EQ(delegate_.queryItems[0].body, kGrammarBody);
    EXPECT_EQ(kGrammarBody.size(), 98u);
    EXPECT_EQ(delegate_.queryItems[1].body, "Переведи на английский, верни только ответ");
    EXPECT_EQ(delegate_.queryItems[2].body, "Переведи на русский, верни только ответ");
    EXPECT_EQ(delegate_.queryItems[3].body, kPoliteBody);
    EXPECT_EQ(kPoliteBody.size(), 114u);

    const std::regex upperUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    for (const QueryItem& item : delegate_.queryItems) {
        EXPECT_TRUE(std::regex_match(item.id, upperUuid)) << item.id;
    }

    const std::optional<std::string> stored = storedText();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->find(": "), std::string::npos) << "compact JSON";
    EXPECT_EQ(
        stored->rfind("[{\"id\":\"" + delegate_.queryItems[0].id + "\",\"title\":\"Grammar\",", 0),
        0u);
    EXPECT_EQ(decodeQueryItems(*stored), delegate_.queryItems);
}

TEST_F(TemplatesTest, StoredEmptyListStaysEmpty) {
    storeText("[]");
    delegate_.loadQueriesIfNeeded();
    EXPECT_TRUE(delegate_.queryItems.empty());
    EXPECT_EQ(storedText(), "[]");
}

TEST_F(TemplatesTest, StoredListIsReadBackInOrderWithIdsInEitherCase) {
    storeText(
        R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":" Polite ","body":"x","extra":1},)"
        R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","title":"","body":""}])");
    delegate_.loadQueriesIfNeeded();
    ASSERT_EQ(delegate_.queryItems.size(), 2u);
    EXPECT_EQ(delegate_.queryItems[0],
              (QueryItem{"0F8FAD5B-D9CB-469F-A165-70867728950E", " Polite ", "x"}));
    EXPECT_EQ(delegate_.queryItems[1].id, "7C9E6679-7425-40DE-944B-E07FC1F90AE7");
}

TEST_F(TemplatesTest, OneBadElementDiscardsTheWholeList) {
    const std::string good = templateJson("Kept?");
    const std::vector<std::string> badElements = {
        R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","title":"t"})",
        R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","title":null,"body":"b"})",
        R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","title":5,"body":"b"})",
        R"({"id":"not-a-uuid","title":"t","body":"b"})",
        R"({"id":"{7C9E6679-7425-40DE-944B-E07FC1F90AE7}","title":"t","body":"b"})",
        R"("just a string")",
    };
    for (const std::string& bad : badElements) {
        storeText("[" + good + "," + bad + "]");
        delegate_.loadQueriesIfNeeded();
        EXPECT_THAT(titles(), ElementsAre("Grammar", "English", "Russian", "Polite")) << bad;
        EXPECT_EQ(decodeQueryItems(storedText().value_or("")), delegate_.queryItems) << bad;
    }
    for (const std::string& notAList :
         {std::string("{}"), std::string("not json"), std::string("")}) {
        storeText(notAList);
        delegate_.loadQueriesIfNeeded();
        EXPECT_EQ(delegate_.queryItems.size(), 4u) << notAList;
    }
}

TEST_F(TemplatesTest, TextValueUnderTheKeyCountsAsAbsent) {
    defaults_.setString(settings::queries.name, "[]");
    delegate_.loadQueriesIfNeeded();
    EXPECT_EQ(delegate_.queryItems.size(), 4u);
    EXPECT_EQ(decodeQueryItems(storedText().value_or("")), delegate_.queryItems);
}

TEST_F(TemplatesTest, DisplayTitleTrimsOrFallsBackToThePosition) {
    struct Case {
        std::string title;
        std::size_t index;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"Grammar", 0, "Grammar"}, {" Polite ", 3, "Polite"},     {"   ", 5, "Пункт 6"},
        {"", 0, "Пункт 1"},        {"\n\t \u00A0", 4, "Пункт 5"}, {"\u2003Тон\u2028", 1, "Тон"},
        {"  a b  ", 9, "a b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(displayTitle(QueryItem{newQueryId(), c.title, ""}, c.index), c.shown) << c.title;
    }
}

TEST_F(TemplatesTest, ActionMenuListsDisplayTitlesWithTheirIndex) {
    storeText("[" + templateJson("One") + "," + templateJson("   ") + "," + templateJson("Three") +
              "]");
    delegate_.loadQueriesIfNeeded();
    delegate_.rebuildActionMenu();
    EXPECT_THAT(menuEntries(), ElementsAre("One@0", "Пункт 2@1", "Three@2"));
}

TEST_F(TemplatesTest, AddDeleteRenameRewrite) {
    delegate_.loadQueriesIfNeeded();
    delegate_.rebuildActionMenu();
    QSignalSpy rebuilt(&delegate_, &AppDelegate::actionMenuRebuilt);

    delegate_.addQuery();
    EXPECT_THAT(titles(), ElementsAre("Grammar", "English", "Russian", "Polite", "Новый пункт"));
    EXPECT_EQ(delegate_.queryItems.back().body, "");
    EXPECT_EQ(rebuilt.count(), 1);

    delegate_.selectedQueryIndex = 4;
    delegate_.updateSelectedQueryTitle("  Summary ");
    EXPECT_EQ(delegate_.queryItems[4].title, "  Summary ");
    EXPECT_EQ(rebuilt.count(), 2);
    EXPECT_EQ(menuEntries().back(), "Summary@4");

    QAction* entryBefore = delegate_.actionMenu->actions().at(4);
    delegate_.updateSelectedQueryBody("Summarise:\nshort");
    EXPECT_EQ(delegate_.queryItems[4].body, "Summarise:\nshort");
    EXPECT_EQ(rebuilt.count(), 2) << "a body change leaves the menu alone";
    EXPECT_EQ(delegate_.actionMenu->actions().at(4), entryBefore);

    delegate_.selectedQueryIndex = 2;
    delegate_.deleteQuery();
    EXPECT_THAT(titles(), ElementsAre("Grammar", "English", "Polite", "  Summary "));
    EXPECT_THAT(menuEntries(), ElementsAre("Grammar@0", "English@1", "Polite@2", "Summary@3"));
    EXPECT_EQ(rebuilt.count(), 3);

    // Every change is written through, whole.
    EXPECT_EQ(decodeQueryItems(storedText().value_or("")), delegate_.queryItems);
}

TEST_F(TemplatesTest, ChangesWithoutAValidSelectionDoNothing) {
    delegate_.loadQueriesIfNeeded();
    const auto before = delegate_.queryItems;
    const auto storedBefore = storedText();
    QSignalSpy rebuilt(&delegate_, &AppDelegate::actionMenuRebuilt);
    for (const std::optional<std::size_t> selection :
         {std::optional<std::size_t>{}, std::optional<std::size_t>{4},
          std::optional<std::size_t>{99}}) {
        delegate_.selectedQueryIndex = selection;
        delegate_.deleteQuery();
        delegate_.updateSelectedQueryTitle("x");
        delegate_.updateSelectedQueryBody("y");
    }
    EXPECT_EQ(delegate_.queryItems, before);
    EXPECT_EQ(storedText(), storedBefore);
    EXPECT_EQ(rebuilt.count(), 0);
}

TEST_F(TemplatesTest, DeletingEveryTemplateStoresAnEmptyList) {
    delegate_.loadQueriesIfNeeded();
    while (!delegate_.queryItems.empty()) {
        delegate_.selectedQueryIndex = 0;
        delegate_.deleteQuery();
    }
    EXPECT_EQ(storedText(), "[]");
    AppDelegate nextLaunch(desktop_, defaults_, apiKeys_);
    nextLaunch.loadQueriesIfNeeded();
    EXPECT_TRUE(nextLaunch.queryItems.empty());
}

TEST_F(TemplatesTest, TextThatIsNotUtf8LeavesTheStoredListUnchanged) {
    delegate_.loadQueriesIfNeeded();
    const auto storedBefore = storedText();
    delegate_.selectedQueryIndex = 0;
    delegate_.updateSelectedQueryBody(std::string("bad \xFF byte"));
    EXPECT_EQ(delegate_.queryItems[0].body, "bad \xFF byte");
    EXPECT_EQ(storedText(), storedBefore);
}

}  // namespace
