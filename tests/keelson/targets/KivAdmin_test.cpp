#include "keelson/targets/KivAdmin.h"

#include <gtest/gtest.h>

TEST(KivAdmin, FieldsFromTheJSONDictionary) {
  KivAdmin admin(nlohmann::json::parse(R"({
    "email_address": "owner@example.com", "full_name": "Pat Owner",
    "created_at": "2019-05-01T10:20:30.123+0000", "updated_at": "2019-05-01T12:20:30.000+0200",
    "is_account_owner": true})"));
  EXPECT_EQ(admin.emailAddress(), "owner@example.com");
  EXPECT_EQ(admin.fullName(), "Pat Owner");
  ASSERT_TRUE(admin.dateCreated());
  EXPECT_DOUBLE_EQ(admin.dateCreated()->timeIntervalSince1970(), 1556706030.123);
  ASSERT_TRUE(admin.dateUpdated());
  EXPECT_DOUBLE_EQ(admin.dateUpdated()->timeIntervalSince1970(), 1556706030.0);
  EXPECT_TRUE(admin.isAccountOwner());

  KivAdmin empty(nlohmann::json::object());
  EXPECT_FALSE(empty.emailAddress());
  EXPECT_FALSE(empty.dateCreated());
  EXPECT_FALSE(empty.isAccountOwner());
}

TEST(KivAdmin, DatesMustMatchThePatternWhole) {
  for (const char* bad : {"2019-05-01", "2019-05-01T10:20:30Z", "2019-05-01T10:20:30.123+0000 trailing",
                          "not a date", ""}) {
    EXPECT_FALSE(KivAdmin::dateFromString(bad)) << bad;
  }
  struct Case {
    const char* value;
    bool owner;
  } cases[] = {{"true", true}, {"false", false}, {"1", true}, {"0", false}, {"\"YES\"", true},
               {"\"no\"", false}, {"\"007\"", true}, {"null", false}};
  for (const Case& c : cases) {
    nlohmann::json j = nlohmann::json::object();
    j["is_account_owner"] = nlohmann::json::parse(c.value);
    EXPECT_EQ(KivAdmin(j).isAccountOwner(), c.owner) << c.value;
  }
}

TEST(KivAdmin, ServiceAccountRecord) {
  nlohmann::json j = {{"email_address", "owner@example.com"},
                      {"svc_acct",
                       {{"created_date", "2019-05-01"},
                        {"client_identifier", "1234"},
                        {"client_email", "sa@project.iam.gserviceaccount.com"},
                        {"gcs_project_number", "987"},
                        {"gcs_bucket_name", "kiv-bucket"},
                        {"private_key", "-----BEGIN PRIVATE KEY-----\n..."},
                        {"unexpected", 5}}}};
  GSvcAcct account = KivAdmin(j).gSvcAcct();
  EXPECT_EQ(account.createdDate(), "2019-05-01");
  EXPECT_EQ(account.clientIdentifier(), "1234");
  EXPECT_EQ(account.clientEmail(), "sa@project.iam.gserviceaccount.com");
  EXPECT_EQ(account.gcsProjectNumber(), "987");
  EXPECT_EQ(account.gcsBucketName(), "kiv-bucket");
  EXPECT_EQ(account.privateKey(), "-----BEGIN PRIVATE KEY-----\n...");

  GSvcAcct none = KivAdmin(nlohmann::json::object()).gSvcAcct();
  EXPECT_FALSE(none.clientEmail());
  EXPECT_FALSE(GSvcAcct(nlohmann::json{{"client_email", 7}}).clientEmail());
}
