/*
 * Checks how outputs are named and how results are told to the user. free_name and
 * free_folder_name are tried against real files, folders and links in a temporary folder;
 * saved_line compares the size of the inputs with that of the output, or counts the entries when
 * the output is a folder. The last test covers picking out failures and making file names
 * printable.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/names.hpp"
#include "support.hpp"

using namespace tw;
using twtest::TempDir;
using twtest::write_file;

// Numbering starts at 2 and takes the lowest free number, so an existing "photo 3" does not push
// the next name to 4 while 2 is free.
TEST(FreeName, TakesTheFirstGapInTheSequence) {
  TempDir d;
  std::string photo = d / "photo.jpg";
  EXPECT_EQ(free_name(photo, "", "png"), d / "photo.png");
  write_file(d / "photo.png", "x");
  write_file(d / "photo 3.png", "x");
  EXPECT_EQ(free_name(photo, "", "png"), d / "photo 2.png");
  write_file(d / "photo 2.png", "x");
  EXPECT_EQ(free_name(photo, "", "png"), d / "photo 4.png");
  // The suffix belongs to the stem, and the number comes after it.
  EXPECT_EQ(free_name(photo, " small", "jpg"), d / "photo small.jpg");
  write_file(d / "photo small.jpg", "x");
  EXPECT_EQ(free_name(photo, " small", "jpg"), d / "photo small 2.jpg");
}

TEST(FreeName, LinksThatLeadNowhereAreFreeFoldersAreTaken) {
  TempDir d;
  // A broken link counts as free; looked at as it is, it is taken (a file system that cannot swap).
  ASSERT_EQ(symlink((d / "nowhere").c_str(), (d / "photo.png").c_str()), 0);
  EXPECT_EQ(free_name(d / "photo.jpg", "", "png"), d / "photo.png");
  EXPECT_EQ(free_name(d / "photo.jpg", "", "png", Links::AsTheyAre), d / "photo 2.png");
  // A link that leads to a file is taken.
  write_file(d / "there", "x");
  ASSERT_EQ(symlink((d / "there").c_str(), (d / "photo small.jpg").c_str()), 0);
  EXPECT_EQ(free_name(d / "photo.jpg", " small", "jpg"), d / "photo small 2.jpg");
  ASSERT_EQ(symlink("gone", (d / "photo pages").c_str()), 0);
  EXPECT_EQ(free_folder_name(d / "photo.pdf", " pages"), d / "photo pages");
  ASSERT_EQ(mkdir((d / "book pages").c_str(), 0755), 0);
  // An empty extension still leaves its dot, so the folder "book pages" does not clash with this
  // name. Folders go through free_folder_name, which adds no dot.
  EXPECT_EQ(free_name(d / "book.pdf", " pages", ""), d / "book pages.");
  // A leading dot starts the name and not an extension, so nothing is cut off here.
  EXPECT_EQ(free_name(d / ".profile", "", "txt"), d / ".profile.txt");
  EXPECT_EQ(free_name(d / "name.", "", "jpg"), d / "name.jpg");
}

TEST(SavedLine, PercentagesRoundHalfAwayAndCapAt99) {
  TempDir d;
  std::string in = d / "photo.jpg";
  // With 1000 bytes of input, 10 bytes are one percent: 996 is 0.4 % smaller, rounds to 0 and
  // shows no percentage, while 994 rounds to 1. An output of 5 bytes would round to 100 and is
  // held at 99. Growth has no such cap.
  write_file(in, std::string(1000, 'a'));
  struct Case {
    size_t out;
    const char* want;
  };
  const Case cases[] = {
      {250, "photo.png \u00B7 75% smaller"}, {996, "photo.png"}, {994, "photo.png \u00B7 1% smaller"},
      {1004, "photo.png"},                   {1006, "photo.png \u00B7 1% bigger"},
      {3000, "photo.png \u00B7 200% bigger"}, {0, "photo.png \u00B7 99% smaller"},
      {5, "photo.png \u00B7 99% smaller"},
  };
  for (const auto& c : cases) {
    write_file(d / "photo.png", std::string(c.out, 'b'));
    EXPECT_EQ(saved_line(std::vector{in}, d / "photo.png"), c.want) << c.out;
  }
  // An output that cannot be found counts as zero bytes.
  EXPECT_EQ(saved_line(std::vector{in}, d / "missing.png"), "missing.png \u00B7 99% smaller");
}

TEST(SavedLine, HalvesRoundAwayFromZero) {
  TempDir d;
  write_file(d / "in", std::string(8, 'a'));
  write_file(d / "seven", std::string(7, 'a'));  // exactly 12.5 % smaller
  write_file(d / "nine", std::string(9, 'a'));   // exactly 12.5 % bigger
  // Rounding halves to even would give 12 in both cases.
  EXPECT_EQ(saved_line(std::vector{d / "in"}, d / "seven"), "seven \u00B7 13% smaller");
  EXPECT_EQ(saved_line(std::vector{d / "in"}, d / "nine"), "nine \u00B7 13% bigger");
}

TEST(SavedLine, UnreadableInputsCountAsOneByte) {
  TempDir d;
  write_file(d / "out.pdf", "1234");
  std::vector<std::string> none = {d / "gone1", d / "gone2"};
  // The total is raised to one byte, not each input: 4 bytes against 1 is 300 % bigger, against 2
  // it would be 100 %.
  EXPECT_EQ(saved_line(none, d / "out.pdf"), "out.pdf \u00B7 300% bigger");
  EXPECT_EQ(saved_line(std::vector<std::string>{}, d / "out.pdf"), "out.pdf \u00B7 300% bigger");
  // Two inputs count together.
  write_file(d / "a", std::string(600, 'a'));
  write_file(d / "b", std::string(400, 'a'));
  write_file(d / "joined.pdf", std::string(500, 'a'));
  EXPECT_EQ(saved_line(std::vector<std::string>{d / "a", d / "b"}, std::string(d / "joined.pdf")),
            "joined.pdf \u00B7 50% smaller");
}

TEST(SavedLine, FoldersCountTheirPictures) {
  TempDir d;
  std::string pages = d / "book pages";
  ASSERT_EQ(mkdir(pages.c_str(), 0755), 0);
  EXPECT_EQ(saved_line(std::vector{d / "book.pdf"}, pages), "book pages \u00B7 0 pictures");
  // Hidden names are counted as well, which makes three.
  for (auto n : {"1.png", "2.png", ".hidden"}) write_file(pages + "/" + n, "x");
  EXPECT_EQ(saved_line(std::vector{d / "book.pdf"}, pages), "book pages \u00B7 3 pictures");
}

TEST(Outcomes, FailedTextsInOrder) {
  std::vector<Outcome> list = {Outcome::fail("one"), Outcome::ok("two"), Outcome::fail("three")};
  auto failed = failed_outcomes(list);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(*failed[0], "one");
  EXPECT_EQ(*failed[1], "three");
  EXPECT_TRUE(failed_outcomes(std::vector<Outcome>{Outcome::ok("x")}).empty());
  // A byte that is not valid UTF-8 becomes U+FFFD, and a path ending in ".." has no file name.
  EXPECT_EQ(file_name_of("/a/b\xFF.png"), "b\uFFFD.png");
  EXPECT_EQ(file_name_of("/a/.."), "");
}
