// The emulator's API in the Windows build: an emulator of its own from brevanto-devcloud, driven
// over the control endpoint, and a loud refusal of what only an in-process emulator can do.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "common/Errors.h"
#include "common/Http.h"
#include "devcloud/DevCloud.h"
#include "windows/WindowsTestSupport.h"

namespace brevanto {
namespace {

using devcloud::TDevCloud;
using devcloud::TDevCloudOptions;

TEST(RemoteDevCloud, HelpersReachAnEmulatorOfItsOwnAndStopClosesIt) {
  BREVANTO_REQUIRE_CLOUD();
  TDevCloudOptions options;
  options.FDirectoryRules = devcloud::TDirectoryRules::Open;
  TDevCloud cloud(options);
  cloud.Start();
  ASSERT_TRUE(cloud.Running());
  EXPECT_NE(cloud.BaseUrl(), testing::CloudUrl());

  // Binary content both ways, a second revision, the views.
  const std::string root = cloud.CreateDriveUser("a@b.test");
  EXPECT_EQ(cloud.DriveRootId("a@b.test"), root);
  EXPECT_EQ(cloud.DriveRootId("nobody@b.test"), "");
  const std::string folder = cloud.CreateDriveFolder("a@b.test", root, "Yedek");
  const std::string first("\x00\x01\xFF\r\n", 5);
  const std::string file = cloud.PutDriveFile("a@b.test", folder, "x.bak", first);
  const std::string second = testing::PatternBytes(300000);
  cloud.UpdateDriveFileContent(file, second);
  EXPECT_EQ(cloud.DriveFileContent(file), second);
  const auto view = cloud.DriveFile(file);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->FRevisionIds.size(), 2u);
  EXPECT_EQ(view->FSize, 300000);
  EXPECT_EQ(view->FParents, std::vector<std::string>{folder});
  EXPECT_EQ(cloud.DriveFileContent(file, view->FRevisionIds[0]), first);
  EXPECT_FALSE(cloud.DriveFileContent(folder).has_value());
  EXPECT_FALSE(cloud.DriveFile("nope").has_value());
  const auto children = cloud.DriveChildren(root);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].FName, "Yedek");
  EXPECT_THROW(cloud.PutDriveFile("nobody@b.test", "", "y", "y"), std::invalid_argument);

  // Nodes with a key that an address would have to escape; bad JSON is refused as in-process.
  cloud.WriteNode("Servisler/ofis pc?1", R"({"Ad":"Ofis"})");
  EXPECT_EQ(cloud.ReadNode("Servisler/ofis pc?1/Ad"), "\"Ofis\"");
  EXPECT_THROW(cloud.WriteNode("a", "{nope"), std::invalid_argument);

  // The journal holds this emulator's requests, headers included.
  cloud.ClearJournal();
  THttpClient client;
  THttpRequest request;
  request.Url = cloud.DirectoryUrl() + "Servisler.json";
  request.Headers = {{"X-Deneme", "1"}};
  EXPECT_EQ(client.Send(request).Status, 200);
  const auto journal = cloud.Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].FPath, "/rtdb/Servisler.json");
  EXPECT_EQ(journal[0].Header("x-deneme"), "1");

  // Stopped: its port refuses, what it recorded stays readable.
  client = THttpClient();
  cloud.Stop();
  EXPECT_FALSE(cloud.Running());
  EXPECT_THROW((void)client.Send(request), EHttpError);
  EXPECT_EQ(cloud.Journal().size(), 1u);
  EXPECT_THROW(cloud.Start(), std::logic_error);
}

TEST(RemoteDevCloud, WhatOnlyAnInProcessEmulatorCanDoFailsLoudly) {
  BREVANTO_REQUIRE_CLOUD();
  TDevCloudOptions withSleeper;
  withSleeper.FSleeper = [](std::chrono::milliseconds) {};
  TDevCloud cloud(withSleeper);
  cloud.Start();
  devcloud::TFault latency;
  latency.FKind = devcloud::TFaultKind::Latency;
  latency.FLatency = std::chrono::seconds(30);
  EXPECT_THROW(cloud.AddFault(latency), std::logic_error);
  devcloud::TFault respond;
  respond.FStatus = 503;
  EXPECT_GT(cloud.AddFault(respond), 0);

  TDevCloudOptions withFolder;
  withFolder.FDataDir = "C:\\devcloud";
  TDevCloud persistent(withFolder);
  EXPECT_THROW(persistent.Start(), std::logic_error);
  EXPECT_FALSE(persistent.Running());
}

}  // namespace
}  // namespace brevanto
