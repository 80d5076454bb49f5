-- The counter database on PostgreSQL: the tables of data/schema.sql (a test
-- keeps the two equal), with names in PostgreSQL's lower case, as unquoted
-- names read, and the row id the record sets update by; texts compare
-- ignoring letter case. The indexes end in the row id, the order record
-- sets read their rows in. Run in the counter's own schema (search_path).
CREATE COLLATION kq_nocase (provider = icu, locale = 'und-u-ks-level2', deterministic = false);
CREATE TABLE page_tb (
  kq_rowid   bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  pagename text COLLATE kq_nocase,
  total    bigint,
  today    bigint,
  tomonth  bigint,
  daymax   bigint,
  theday   date,
  monthmax bigint,
  themonth text COLLATE kq_nocase,
  datetemp date,
  firstday date
);
CREATE TABLE temp_tb (
  kq_rowid bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  ip     text COLLATE kq_nocase,
  vdate  date,
  vtime  time(0)
);
CREATE INDEX temp_tb_ip ON temp_tb (ip, kq_rowid);
CREATE INDEX temp_tb_vdate ON temp_tb (vdate, kq_rowid);
