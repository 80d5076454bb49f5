-- The initial content: one page row with every counter at 0 and counting
-- starting on :first_day; no visitor row.
INSERT INTO PAGE_TB (PAGENAME, TOTAL, TODAY, TOMONTH, DAYMAX, THEDAY, MONTHMAX, THEMONTH, DATETEMP, FIRSTDAY)
VALUES ('default.asp', 0, 0, 0, 0, NULL, 0, NULL, NULL, :first_day);
