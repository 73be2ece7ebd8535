// Test double of MessageBoxes: records every box as "title|text" and
// answers questions and choices from scripted queues (No, and 0, when the
// queue is empty).
#pragma once

#include "message_boxes.h"

#include <deque>
#include <string>
#include <vector>

struct ScriptedBoxes : MessageBoxes {
    std::vector<std::string> shown;
    std::deque<bool> answers;
    std::deque<int> choices;
    void show(std::string_view title, std::string_view text, BoxIcon) override
    {
        shown.push_back(std::string(title) + "|" + std::string(text));
    }
    bool ask(std::string_view title, std::string_view text, BoxIcon, bool) override
    {
        shown.push_back(std::string(title) + "|" + std::string(text));
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    int choose(std::string_view title, std::string_view text, const std::vector<std::string>&, int) override
    {
        shown.push_back(std::string(title) + "|" + std::string(text));
        if (choices.empty()) return 0;
        const int c = choices.front();
        choices.pop_front();
        return c;
    }
    bool saw(std::string_view part) const
    {
        for (const std::string& s : shown)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }
};
