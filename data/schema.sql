-- The counter database: the page row with every counter, and the visitors of
-- the current day. Dates are stored as 'YYYY-MM-DD' under the declared type
-- DATE, times of day as 'HH:MM:SS' under TIME; texts compare ignoring case.
CREATE TABLE PAGE_TB (
  PAGENAME TEXT COLLATE NOCASE,
  TOTAL    INTEGER,
  TODAY    INTEGER,
  TOMONTH  INTEGER,
  DAYMAX   INTEGER,
  THEDAY   DATE,
  MONTHMAX INTEGER,
  THEMONTH TEXT COLLATE NOCASE,
  DATETEMP DATE,
  FIRSTDAY DATE
);

CREATE TABLE TEMP_TB (
  IP    TEXT COLLATE NOCASE,
  VDATE DATE,
  VTIME TIME
);

-- Visitor look-ups by address and by day stay logarithmic in the table size.
CREATE INDEX TEMP_TB_IP ON TEMP_TB (IP COLLATE NOCASE);
CREATE INDEX TEMP_TB_VDATE ON TEMP_TB (VDATE);
