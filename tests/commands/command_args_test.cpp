#include "commands/command_args.h"

#include <gtest/gtest.h>

#include <string>

namespace korvale {
namespace {

using nlohmann::json;

json task_object() {
  return json{
      {"description", "d"}, {"projectId", "p"}, {"roleId", "r"}, {"workspaceMode", "isolated"}};
}

TEST(TaskInputReader, ReadsRequiredKeysAndIgnoresUnknownOnes) {
  json value = task_object();
  value["somethingElse"] = json::array({1, 2});
  auto input = task_input_from_value(value);
  ASSERT_TRUE(input.has_value()) << error_text(input.error());
  EXPECT_EQ(input->description, "d");
  EXPECT_EQ(input->project_id, "p");
  EXPECT_EQ(input->role_id, "r");
  EXPECT_EQ(input->workspace_mode, "isolated");
  EXPECT_FALSE(input->title);
  EXPECT_FALSE(input->provider_id);
  EXPECT_FALSE(input->model);
  EXPECT_FALSE(input->effort);
}

TEST(TaskInputReader, NullOptionalReadsLikeAbsent) {
  json value = task_object();
  value["model"] = nullptr;
  auto input = task_input_from_value(value);
  ASSERT_TRUE(input.has_value());
  EXPECT_FALSE(input->model);
}

TEST(TaskInputReader, TextsAreKeptExactlyAsSent) {
  json value = task_object();
  value["description"] = "  Hello  ";
  value["effort"] = " High";
  auto input = task_input_from_value(value);
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->description, "  Hello  ");
  EXPECT_EQ(input->effort, " High");
}

TEST(TaskInputReader, ReadsAnArrayOfEightPositionally) {
  json value = json::array({"t", "d", "p", "r", nullptr, "m", "high", "direct"});
  auto input = task_input_from_value(value);
  ASSERT_TRUE(input.has_value()) << error_text(input.error());
  EXPECT_EQ(input->title, "t");
  EXPECT_EQ(input->description, "d");
  EXPECT_FALSE(input->provider_id);
  EXPECT_EQ(input->model, "m");
  EXPECT_EQ(input->effort, "high");
  EXPECT_EQ(input->workspace_mode, "direct");
}

struct ReadFailure {
  const char* name;
  json value;
  std::string message;
};

class TaskInputFailures : public ::testing::TestWithParam<ReadFailure> {};

TEST_P(TaskInputFailures, NamesTheFirstMismatch) {
  auto input = task_input_from_value(GetParam().value);
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(error_text(input.error()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskInputFailures,
    ::testing::Values(
        ReadFailure{"MissingFieldsNameTheFirstInDeclarationOrder",
                    json{{"projectId", "p"}, {"roleId", "r"}}, "missing field `description`"},
        ReadFailure{"TypeErrorsComeBeforeMissingFields", json{{"title", 5}},
                    "invalid type: integer `5`, expected a string"},
        // "model" sorts before "title": keys are visited in byte order.
        ReadFailure{"KeysAreVisitedInByteOrder", json{{"title", 5}, {"model", true}},
                    "invalid type: boolean `true`, expected a string"},
        ReadFailure{"NullForARequiredText", json{{"description", nullptr}, {"projectId", "p"}},
                    "invalid type: null, expected a string"},
        ReadFailure{"NullRecord", json(nullptr), "invalid type: null, expected struct TaskInput"},
        ReadFailure{"StringRecord", json("x\"y"),
                    "invalid type: string \"x\\\"y\", expected struct TaskInput"},
        ReadFailure{"ShortArray", json::array({"t", "d", "p", "r", "v", "m", "e"}),
                    "invalid length 7, expected struct TaskInput with 8 elements"},
        ReadFailure{"LongArray", json::array({"t", "d", "p", "r", "v", "m", "e", "w", "x"}),
                    "invalid length 9, expected fewer elements in array"},
        ReadFailure{"ArrayElementOfWrongType", json::array({"t", 1.5, "p"}),
                    "invalid type: floating point `1.5`, expected a string"}),
    [](const auto& info) { return info.param.name; });

json provider_object() {
  return json{{"name", "n"},
              {"baseUrl", "https://api.example.com"},
              {"authType", "bearer"},
              {"defaultModel", "m"},
              {"maxTokens", 8192}};
}

TEST(ProviderInputReader, DefaultedFieldsTakeTheEmptyTextWhenAbsent) {
  auto input = provider_input_from_value(provider_object());
  ASSERT_TRUE(input.has_value()) << error_text(input.error());
  EXPECT_EQ(input->model_catalog_url, "");
  EXPECT_EQ(input->default_effort, "");
  EXPECT_FALSE(input->models);
  EXPECT_FALSE(input->token);
  EXPECT_FALSE(input->id);
  EXPECT_EQ(input->max_tokens, 8192);
}

TEST(ProviderInputReader, ReadsModelsAndNegativeMaxTokens) {
  json value = provider_object();
  value["maxTokens"] = -5;
  value["models"] = json::array({json{{"id", "m1"}}, json{{"id", "m2"}, {"displayName", "M2"}}});
  auto input = provider_input_from_value(value);
  ASSERT_TRUE(input.has_value()) << error_text(input.error());
  EXPECT_EQ(input->max_tokens, -5);
  ASSERT_TRUE(input->models);
  ASSERT_EQ(input->models->size(), 2u);
  EXPECT_FALSE((*input->models)[0].display_name);
  EXPECT_EQ((*input->models)[1].display_name, "M2");
}

struct ProviderCase {
  const char* name;
  const char* key;
  json value;
  std::string message;
};

class ProviderInputFailures : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(ProviderInputFailures, Refuses) {
  json value = provider_object();
  value[GetParam().key] = GetParam().value;
  auto input = provider_input_from_value(value);
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(error_text(input.error()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderInputFailures,
    ::testing::Values(ProviderCase{"FloatMaxTokens", "maxTokens", json::parse("8192.0"),
                                   "invalid type: floating point `8192.0`, expected i64"},
                      ProviderCase{"TooLargeMaxTokens", "maxTokens",
                                   json::parse("9223372036854775808"),
                                   "invalid value: integer `9223372036854775808`, expected i64"},
                      ProviderCase{"StringMaxTokens", "maxTokens", json("8192"),
                                   "invalid type: string \"8192\", expected i64"},
                      ProviderCase{"NullDefaultedText", "modelCatalogUrl", json(nullptr),
                                   "invalid type: null, expected a string"},
                      ProviderCase{"ModelWithoutId", "models", json::array({json::object()}),
                                   "missing field `id`"}),
    [](const auto& info) { return info.param.name; });

TEST(ProviderInputReader, LargestSignedIntegerReads) {
  json value = provider_object();
  value["maxTokens"] = json::parse("9223372036854775807");
  auto input = provider_input_from_value(value);
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->max_tokens, INT64_MAX);
}

TEST(RoleInputReader, NullPermissionsIsAnError) {
  json value{{"name", "n"}, {"description", ""}, {"prompt", "p"}, {"permissions", nullptr}};
  auto input = role_input_from_value(value);
  ASSERT_FALSE(input.has_value());
  EXPECT_NE(error_text(input.error()).find("invalid type: null"), std::string::npos);
}

TEST(RoleInputReader, ReadsNestedPermissions) {
  json value{{"name", "n"},
             {"description", ""},
             {"prompt", "p"},
             {"permissions", {{"writeFiles", true}, {"shell", "disabled"}}}};
  auto input = role_input_from_value(value);
  ASSERT_TRUE(input.has_value()) << error_text(input.error());
  EXPECT_TRUE(input->permissions.write_files);
  EXPECT_EQ(input->permissions.shell, "disabled");
  EXPECT_TRUE(input->permissions.api_domains.empty());
}

TEST(RoleInputReader, MissingPermissionKeyNamesIt) {
  json value{{"name", "n"},
             {"description", ""},
             {"prompt", "p"},
             {"permissions", {{"shell", "disabled"}}}};
  auto input = role_input_from_value(value);
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(error_text(input.error()), "missing field `writeFiles`");
}

TEST(RoleInputReader, ShortArrayNamesTheRecord) {
  auto input = role_input_from_value(json::array({nullptr, "n"}));
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(error_text(input.error()),
            "invalid length 2, expected struct RoleInput with 7 elements");
}

TEST(PreviewInputReader, EverythingMayBeLeftOutAndNullPermissionsIsNone) {
  auto empty = preview_input_from_value(json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->prompt);
  auto with_null = preview_input_from_value(json{{"permissions", nullptr}, {"taskId", ""}});
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(with_null->permissions);
  EXPECT_EQ(with_null->task_id, "");
}

TEST(PreviewInputReader, RecordNameInErrors) {
  auto input = preview_input_from_value(json(true));
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(error_text(input.error()),
            "invalid type: boolean `true`, expected struct PreviewInput");
  auto short_array = preview_input_from_value(json::array());
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(error_text(short_array.error()),
            "invalid length 0, expected struct PreviewInput with 6 elements");
}

TEST(FetchModelsInputReader, ReadsWithDefaultsAndNamesTheRecord) {
  auto input = fetch_models_input_from_value(json{{"baseUrl", "u"}, {"authType", "bearer"}});
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->model_catalog_url, "");
  EXPECT_FALSE(input->provider_id);
  auto failed = fetch_models_input_from_value(json::array({nullptr, "u", "", "bearer"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(error_text(failed.error()),
            "invalid length 4, expected struct FetchModelsInput with 5 elements");
}

TEST(CommandArgs, RequiredTextArgument) {
  json args{{"id", 5}};
  CommandArgs reader("pause_task", args);
  auto id = reader.text("id");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text(),
            "invalid args `id` for command `pause_task`: invalid type: integer `5`, expected a "
            "string");
  auto missing = reader.text("roleId");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "invalid args `roleId` for command `pause_task`: command pause_task missing required "
            "key roleId");
}

TEST(CommandArgs, BooleanRefusesTextAndNull) {
  json args{{"approve", "true"}, {"force", nullptr}};
  CommandArgs reader("resolve_approval", args);
  auto approve = reader.boolean("approve");
  ASSERT_FALSE(approve.has_value());
  EXPECT_EQ(approve.error().text(),
            "invalid args `approve` for command `resolve_approval`: invalid type: string "
            "\"true\", expected a boolean");
  auto force = reader.boolean("force");
  ASSERT_FALSE(force.has_value());
  EXPECT_EQ(force.error().reason, "invalid type: null, expected a boolean");
}

TEST(CommandArgs, OptionalTextAbsentNullAndWrong) {
  json args{{"model", nullptr}, {"effort", 3}};
  CommandArgs reader("update_task_settings", args);
  auto model = reader.optional_text("model");
  ASSERT_TRUE(model.has_value());
  EXPECT_FALSE(*model);
  auto absent = reader.optional_text("other");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(*absent);
  auto effort = reader.optional_text("effort");
  ASSERT_FALSE(effort.has_value());
  EXPECT_EQ(effort.error().key, "effort");
}

TEST(CommandArgs, InputRecordErrorsNameTheInputKey) {
  json args{{"input", nullptr}};
  CommandArgs reader("create_task", args);
  auto input = reader.input<TaskInput>(task_input_from_value);
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error().text(),
            "invalid args `input` for command `create_task`: invalid type: null, expected struct "
            "TaskInput");
  json none = json::object();
  auto missing = CommandArgs("create_task", none).input<TaskInput>(task_input_from_value);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "invalid args `input` for command `create_task`: command create_task missing "
            "required key input");
}

struct EffortCase {
  const char* effort;
  bool ok;
};

class ValidateEffort : public ::testing::TestWithParam<EffortCase> {};

TEST_P(ValidateEffort, AcceptsOnlyTheSixValuesExactly) {
  auto result = validate_effort(GetParam().effort);
  EXPECT_EQ(result.has_value(), GetParam().ok);
  if (!result) {
    EXPECT_EQ(error_text(result.error()), std::string("无效的推理强度：") + GetParam().effort);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, ValidateEffort,
                         ::testing::Values(EffortCase{"", true}, EffortCase{"low", true},
                                           EffortCase{"medium", true}, EffortCase{"high", true},
                                           EffortCase{"xhigh", true}, EffortCase{"max", true},
                                           EffortCase{"High", false}, EffortCase{" high", false},
                                           EffortCase{"minimal", false}));

}  // namespace
}  // namespace korvale
